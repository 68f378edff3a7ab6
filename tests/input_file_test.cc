// Unit tests of InputFile: a mapped input gives the file's bytes; a file
// that shrinks while it is mapped reads as zeros where its bytes were lost
// instead of ending the process with SIGBUS; and a file that shrinks or is
// rewritten while it is mapped, by any means, is reported.

#include "driver/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

class InputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "cannot make a temporary directory";
  }

  // Maps the file at path_; null when it was not mapped.
  std::unique_ptr<InputFile> Map() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::unique_ptr<InputFile> input;
    EXPECT_TRUE(InputFile::Map("in.txt", fd, &input).ok());
    ::close(fd);
    return input;
  }

  const TempDir temp_{"natjoin-input-"};
  const fs::path path_ = temp_.path() / "in.txt";
};

TEST_F(InputFileTest, MappedFileGivesItsBytes) {
  const std::string text = "JOIN(A)\n--\nA(a int)\n1\n";
  WriteBytes(path_, text);
  const std::unique_ptr<InputFile> input = Map();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->bytes(), text);
  EXPECT_TRUE(input->CheckUnchanged().ok());
}

TEST_F(InputFileTest, EmptyFileIsNotMapped) {
  WriteBytes(path_, "");
  EXPECT_EQ(Map(), nullptr);
}

// Regression: reading a mapped input that another process truncated ended
// natjoin with SIGBUS.
TEST_F(InputFileTest, FileTruncatedWhileMappedReadsAsZerosAndIsReported) {
  const std::string text(3 * 65536, 'x');
  WriteBytes(path_, text);
  const std::unique_ptr<InputFile> input = Map();
  ASSERT_NE(input, nullptr);
  fs::resize_file(path_, 10);
  const std::string_view bytes = input->bytes();
  ASSERT_EQ(bytes.size(), text.size());
  EXPECT_EQ(bytes.substr(0, 10), std::string(10, 'x'));
  EXPECT_EQ(bytes.substr(2 * 65536, 4), std::string(4, '\0'));
  EXPECT_EQ(input->CheckUnchanged().message(),
            "in.txt: cannot read: the file shrank while it was read");
}

// Regression: a mapped input rewritten in place, cut short within its last
// page (which loses no page), or written through a shared mapping (which
// changes neither its size nor its time), passed as unchanged.
TEST_F(InputFileTest, FileChangedWhileMappedIsReported) {
  struct Case {
    const char* label;
    void (*change)(const fs::path& path);
    const char* message;
  };
  const Case cases[] = {
      {"RewrittenInPlace",
       [](const fs::path& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "y", 1, 0), 1);
         // A later time than the write may have given, on any clock.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "in.txt: cannot read: the file changed while it was read"},
      {"CutWithinItsLastPage",
       [](const fs::path& path) { fs::resize_file(path, 100); },
       "in.txt: cannot read: the file shrank while it was read"},
      {"WrittenThroughASharedMapping",
       [](const fs::path& path) { WriteThroughSharedMapping(path, 150, "y"); },
       "in.txt: cannot read: the file changed while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteBytes(path_, std::string(200, 'x'));
    const std::unique_ptr<InputFile> input = Map();
    ASSERT_NE(input, nullptr);
    c.change(path_);
    EXPECT_EQ(input->CheckUnchanged().message(), c.message);
  }
}

}  // namespace
}  // namespace natjoin::internal
