#include "output/writeback.h"

#include <fcntl.h>
#include <unistd.h>

#include "os/file_errors.h"

namespace natjoin::internal {

namespace {

// The writeback ends at a multiple of this, a multiple of every page size,
// so that no page still being filled is being written: on a device that
// needs pages unchanged while they are written, filling it would wait.
constexpr off_t kAlignment = off_t{1} << 20;

}  // namespace

Status Writeback::Append(int fd, std::string_view bytes,
                         const std::string& path) {
  Status s = WriteAll(fd, bytes, path);
  if (!s.ok()) return s;
  gathered_ += bytes.size();
  if (gathered_ < kStretch) return s;
  gathered_ = 0;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  const off_t end = position / kAlignment * kAlignment;
  if (position < 0 || end <= started_) return s;
  ::sync_file_range(fd, started_, end - started_, SYNC_FILE_RANGE_WRITE);
  started_ = end;
  return s;
}

}  // namespace natjoin::internal
