// The value store is not part of the installed API.
#include <string>

#include "natjoin/table.h"

void Append(natjoin::ValueList& values) {
  values.AppendShared(std::string("x"));
}
