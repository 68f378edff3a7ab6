#include "driver/writeback.h"

#include <fcntl.h>
#include <unistd.h>

namespace natjoin::internal {

namespace {

// The writeback ends at a multiple of this, a multiple of every page size,
// so that no page still being filled is being written: on a device that
// needs pages unchanged while they are written, filling it would wait.
constexpr off_t kAlignment = off_t{1} << 20;

}  // namespace

void Writeback::Appended(int fd, size_t n) {
  gathered_ += n;
  if (gathered_ < kStretch) return;
  gathered_ = 0;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return;
  const off_t end = position / kAlignment * kAlignment;
  if (end <= started_) return;
  ::sync_file_range(fd, started_, end - started_, SYNC_FILE_RANGE_WRITE);
  started_ = end;
}

}  // namespace natjoin::internal
