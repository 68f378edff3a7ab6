// A column is not reachable, let alone changeable, through a const Table.
#include <string>

#include "natjoin/table.h"

void Rename(const natjoin::Table& t) { t.FirstColumn()->next->name = "x"; }
