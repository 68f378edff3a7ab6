/*
 * Looks through the process's open descriptors for one that can write to a given file, and builds
 * a direct output on a duplicate of it. The duplicate shares the file offset, so output goes on
 * from where the held descriptor stands.
 */
#include "output/held_descriptors.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "os/descriptor.h"
#include "os/file_errors.h"
#include "output/direct_output.h"

namespace natjoin::internal {

namespace {

// The descriptors this process has open; 0 to 2 when /proc is missing.
std::vector<int> OpenDescriptors() {
  // Closed however the scan ends, a failed allocation included.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"),
                                                ::closedir);
  if (dir == nullptr) return {0, 1, 2};
  std::vector<int> fds;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Leaves out "." and "..", which are not numbers, and the scan's own descriptor, which is
    // closed on return.
    if (end != entry->d_name && *end == '\0' && fd != ::dirfd(dir.get())) {
      fds.push_back(static_cast<int>(fd));
    }
  }
  return fds;
}

}  // namespace

int HeldDescriptor(const struct stat& st, int opened) {
  for (const int fd : OpenDescriptors()) {
    struct stat held;
    if (fd == opened || ::fstat(fd, &held) != 0 || !SameFile(held, st)) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Write-only and read-write descriptors both qualify; a read-only one is passed over and the
    // search goes on.
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return fd;
  }
  return -1;
}

Status WriteThroughHeld(const std::string& path, int held,
                        const struct stat& st,
                        std::unique_ptr<OutputFile>* file) {
  // The output closes the descriptor it owns, so it gets a duplicate and `held` stays open.
  Descriptor fd(::fcntl(held, F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return ErrnoError(path, "cannot write", errno);
  *file = NewDirectOutput(path, std::move(fd), S_ISREG(st.st_mode));
  return Status::OK();
}

}  // namespace natjoin::internal
