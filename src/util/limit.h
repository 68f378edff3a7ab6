// LimitExceeded reports data that the engine cannot represent even when
// memory would suffice: more rows in one table than a row number holds, or a
// value stored at an address wider than a packed value holds. Its message
// names the limit, for the user to see as it stands.

#ifndef NATJOIN_UTIL_LIMIT_H_
#define NATJOIN_UTIL_LIMIT_H_

#include <stdexcept>

namespace natjoin::internal {

class LimitExceeded : public std::length_error {
 public:
  using std::length_error::length_error;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_LIMIT_H_
