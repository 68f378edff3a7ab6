// The fields of a column are the library's own.
#include <string>

#include "natjoin/table.h"

void Rename(natjoin::Table::Column* column) { column->name = "x"; }
