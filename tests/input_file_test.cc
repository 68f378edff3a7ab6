// Unit tests of InputFile: a mapped input gives the file's bytes, and a file
// that shrinks while it is mapped reads as zeros where its bytes were lost
// and is reported, instead of ending the process with SIGBUS.

#include "driver/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace natjoin {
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

}  // namespace
}  // namespace natjoin
