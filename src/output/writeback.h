// Writeback starts writing a file's bytes to its disk while more are still
// being appended, so that the flush at the end waits for the last stretch
// only, the disk working meanwhile. It remembers how far it has started,
// and holds no descriptor. A failed write is returned at once; a failure of
// the early disk writes is left to that flush: a page whose write fails
// stays marked, and fsync() reports it. Not thread-safe.

#ifndef NATJOIN_OUTPUT_WRITEBACK_H_
#define NATJOIN_OUTPUT_WRITEBACK_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace natjoin::internal {

class Writeback {
 public:
  // Bytes appended between two starts.
  static constexpr size_t kStretch = size_t{8} << 20;

  // Writes all of `bytes` to `fd`, a regular file, at its position, as
  // WriteAll() does; once a stretch has gathered, starts the writeback of
  // what lies before the file's position, but for its last, unfinished
  // part.
  Status Append(int fd, std::string_view bytes, const std::string& path);

 private:
  size_t gathered_ = 0;
  off_t started_ = 0;  // the writeback has been started below this offset
};

}  // namespace natjoin::internal

#endif  // NATJOIN_OUTPUT_WRITEBACK_H_
