// ReadBytes() and WriteBytes() for tests: whole files as byte strings; and
// ModeOf(), the permission bits of a file.

#ifndef NATJOIN_TESTS_SUPPORT_FILE_BYTES_H_
#define NATJOIN_TESTS_SUPPORT_FILE_BYTES_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace natjoin {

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

// The permission bits of the file at `path`; 0 when it cannot be read.
inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace natjoin

#endif  // NATJOIN_TESTS_SUPPORT_FILE_BYTES_H_
