// Temporary storage for joins whose tables do not fit in memory.
//
// A SpillSpace makes SpillFiles: sequences of bytes without a name that
// vanish with their SpillFile, whatever ends the process. A space may keep
// many of them in one file of the system, so that a join may make as many
// as it needs without holding a descriptor for each. A SpillFile is written
// by appending and read at any offset, as the RangeSource of a RangeReader.
// Failures are thrown as SpillError, whose message is the whole error line
// to report. Not thread-safe.

#ifndef NATJOIN_SPILL_SPILL_H_
#define NATJOIN_SPILL_SPILL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "util/range_reader.h"

namespace natjoin::internal {

class SpillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SpillFile : public RangeSource {
 public:
  virtual ~SpillFile() = default;
  // Appends `bytes` at the end of the file.
  virtual void Append(std::string_view bytes) = 0;
  // Reads up to `n` bytes from `offset` into `buffer` and returns how many;
  // fewer than `n` only at the end of the file.
  size_t Read(uint64_t offset, char* buffer, size_t n) override = 0;
  [[noreturn]] void ThrowEndedEarly() final {
    throw SpillError("a temporary file ended early");
  }
};

class SpillSpace {
 public:
  virtual ~SpillSpace() = default;
  virtual std::unique_ptr<SpillFile> Create() = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_SPILL_SPILL_H_
