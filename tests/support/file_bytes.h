// ReadBytes() and WriteBytes() for tests: whole files as byte strings;
// WriteThroughSharedMapping(), a change that neither the size nor the time of
// a file shows; and ModeOf(), the permission bits of a file.

#ifndef NATJOIN_TESTS_SUPPORT_FILE_BYTES_H_
#define NATJOIN_TESTS_SUPPORT_FILE_BYTES_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace natjoin::internal {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Replaces the file at `path` with `bytes`; a failure fails the test.
inline void WriteBytes(const std::filesystem::path& path,
                       std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Writes `bytes` at `offset` of the file at `path` through a shared mapping,
// as another program may, and sets the file's modification time back to what
// it was: its size and time then tell nothing of the change. A failure fails
// the test. REQUIRES: offset + bytes.size() <= the file's size
inline void WriteThroughSharedMapping(const std::filesystem::path& path,
                                      size_t offset, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "cannot open " << path;
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto size = static_cast<size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(data, MAP_FAILED);
  std::memcpy(static_cast<char*>(data) + offset, bytes.data(), bytes.size());
  ::munmap(data, size);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// The permission bits of the file at `path`; 0 when it cannot be read.
inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_FILE_BYTES_H_
