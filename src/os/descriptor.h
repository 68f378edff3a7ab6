// Descriptor owns one open file descriptor and closes it when it goes out of
// scope. It is moved, never copied; a Descriptor and what it holds belong to
// one thread at a time.
//
// The free functions below are the small operations on descriptors and paths
// that the driver's files share.

#ifndef NATJOIN_OS_DESCRIPTOR_H_
#define NATJOIN_OS_DESCRIPTOR_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace natjoin::internal {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Descriptor gone(std::exchange(fd_, other.release()));
    return *this;
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, at `offset` when it is not negative and at
// the file position otherwise; returns 0 or the error. A write that takes
// no byte is ENOSPC.
int WriteFully(int fd, std::string_view bytes, off_t offset = -1);

// Reads up to `size` bytes from `fd` into `buffer`, at `offset` when it is
// not negative and at the file position otherwise, trying again when a
// signal interrupts the read. Returns the bytes read (0 at the end) and sets
// *error to 0, or returns 0 and sets *error to the error.
size_t ReadSome(int fd, char* buffer, size_t size, int* error,
                off_t offset = -1);

// True when `a` and `b` describe the same file.
bool SameFile(const struct stat& a, const struct stat& b);

// The directory part of `path`: "." when it has none.
std::string DirectoryOf(const std::string& path);

// The last component of `path`.
std::string BaseNameOf(const std::string& path);

// The name under /proc through which the open descriptor `fd` reaches its
// file.
std::string DescriptorPath(int fd);

}  // namespace natjoin::internal

#endif  // NATJOIN_OS_DESCRIPTOR_H_
