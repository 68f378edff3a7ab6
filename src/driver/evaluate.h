// The fold of the join list: the starting table joined, left to right, with
// every table that each further join-list entry names, in file order.

#ifndef NATJOIN_DRIVER_EVALUATE_H_
#define NATJOIN_DRIVER_EVALUATE_H_

#include "driver/reader.h"
#include "natjoin/table.h"

namespace natjoin {

// Returns the natural join of the listed tables, named "result" when at
// least one join took place, else the starting table itself. An entry that
// names no table read is passed over. May move the starting table's columns
// out of `input`.
Table EvaluateJoins(ParsedInput& input);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_EVALUATE_H_
