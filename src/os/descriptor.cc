/*
 * Wraps read and write calls so that interrupted calls are retried and errors come back as errno
 * values, and takes paths apart by their slashes alone, without asking the file system.
 */
#include "os/descriptor.h"

#include <cerrno>

namespace natjoin::internal {

int WriteFully(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = offset < 0
                          ? ::write(fd, bytes.data(), bytes.size())
                          : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A file that takes no byte of a write has no room for it; trying
    // again would never end.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(n));
    // After a short write the rest goes right behind it: 4 of 10 bytes taken at offset 100 leaves
    // 6 for offset 104.
    if (offset >= 0) offset += n;
  }
  return 0;
}

size_t ReadSome(int fd, char* buffer, size_t size, int* error, off_t offset) {
  for (;;) {
    const ssize_t n = offset < 0 ? ::read(fd, buffer, size)
                                 : ::pread(fd, buffer, size, offset);
    if (n >= 0) {
      *error = 0;
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      *error = errno;
      return 0;
    }
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is returned; "a/" gives an empty name.
  return path.substr(path.rfind('/') + 1);
}

std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace natjoin::internal
