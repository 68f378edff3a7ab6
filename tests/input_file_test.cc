// Unit tests of InputFile: a mapped input, or one read in pieces, gives the
// file's bytes; a file too large for the address space left is read in
// pieces; a file that shrinks while it is mapped reads as zeros where its
// bytes were lost instead of ending the process with SIGBUS; and a file that
// shrinks or is rewritten while it is open, by any means, is reported.

#include "input/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "spill/memory_plan.h"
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

  // Opens the file at path_ with `address_space` bytes of address space
  // left, mapped as the memory plan allows; null when it is not a regular
  // file of at least one byte.
  std::unique_ptr<InputFile> Open(uint64_t address_space = UINT64_MAX) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::unique_ptr<InputFile> input;
    const uint64_t mapped_most =
        MemoryPlan::ForLimits(address_space, address_space).mapped_input;
    EXPECT_TRUE(InputFile::OpenRegular("in.txt", fd, mapped_most, &input).ok());
    ::close(fd);
    return input;
  }

  // Opens the file at path_ to be read in pieces of `piece_size` bytes.
  std::unique_ptr<InputFile> OpenInPieces(size_t piece_size) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::unique_ptr<InputFile> input =
        InputFile::ReadInPieces("in.txt", fd, piece_size);
    ::close(fd);
    return input;
  }

  // The bytes of `input`, read `chunk` bytes at a time.
  static std::string ReadAll(const InputFile& input, size_t chunk) {
    std::string bytes(input.size(), '\0');
    for (uint64_t offset = 0; offset < bytes.size(); offset += chunk) {
      const size_t n = std::min<uint64_t>(chunk, bytes.size() - offset);
      input.ReadAt(offset, bytes.data() + offset, n);
    }
    return bytes;
  }

  const TempDir temp_{"natjoin-input-"};
  const fs::path path_ = temp_.path() / "in.txt";
};

TEST_F(InputFileTest, MappedFileGivesItsBytes) {
  const std::string text = "JOIN(A)\n--\nA(a int)\n1\n";
  WriteBytes(path_, text);
  const std::unique_ptr<InputFile> input = Open();
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(input->in_memory());
  EXPECT_EQ(input->bytes(), text);
  EXPECT_EQ(ReadAll(*input, 5), text);
  EXPECT_TRUE(input->CheckUnchanged().ok());
}

// The mapping may take 3/4 of the address space left, and no more than
// leaves the run its buffers; a larger file is read in pieces. Regression: a
// file that could not be mapped ended the run in "out of memory", however
// little memory the join needed.
TEST_F(InputFileTest, FileTooLargeForTheAddressSpaceLeftIsReadInPieces) {
  const std::string text(400, 'x');
  WriteBytes(path_, text);
  struct Case {
    uint64_t address_space;
    bool mapped;
  };
  // Beside the mapping, a run keeps 2 MiB for its buffers.
  constexpr uint64_t kRunBuffers = uint64_t{2} << 20;
  for (const Case c : {Case{UINT64_MAX, true}, Case{kRunBuffers + 400, true},
                       Case{kRunBuffers + 399, false}, Case{kRunBuffers, false},
                       Case{0, false}}) {
    SCOPED_TRACE(c.address_space);
    const std::unique_ptr<InputFile> input = Open(c.address_space);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->in_memory(), c.mapped);
    EXPECT_EQ(input->size(), text.size());
    EXPECT_EQ(ReadAll(*input, 7), text);
    EXPECT_TRUE(input->CheckUnchanged().ok());
  }
}

TEST_F(InputFileTest, EmptyFileIsNotOpened) {
  WriteBytes(path_, "");
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(OpenInPieces(1), nullptr);
}

TEST_F(InputFileTest, FileCutShortWhileReadInPiecesIsReported) {
  WriteBytes(path_, std::string(300, 'x'));
  const std::unique_ptr<InputFile> input = OpenInPieces(64);
  ASSERT_NE(input, nullptr);
  fs::resize_file(path_, 100);
  char buffer[64];
  input->ReadAt(0, buffer, 64);
  try {
    input->ReadAt(64, buffer, 64);
    ADD_FAILURE() << "a read past the new end succeeded";
  } catch (const InputReadError& e) {
    EXPECT_STREQ(e.what(),
                 "in.txt: cannot read: the file shrank while it was read");
  }
}

// Regression: reading a mapped input that another process truncated ended
// natjoin with SIGBUS.
TEST_F(InputFileTest, FileTruncatedWhileMappedReadsAsZerosAndIsReported) {
  const std::string text(3 * 65536, 'x');
  WriteBytes(path_, text);
  const std::unique_ptr<InputFile> input = Open();
  ASSERT_NE(input, nullptr);
  fs::resize_file(path_, 10);
  const std::string_view bytes = input->bytes();
  ASSERT_EQ(bytes.size(), text.size());
  EXPECT_EQ(bytes.substr(0, 10), std::string(10, 'x'));
  EXPECT_EQ(bytes.substr(2 * 65536, 4), std::string(4, '\0'));
  EXPECT_EQ(input->CheckUnchanged().message(),
            "in.txt: cannot read: the file shrank while it was read");
}

// Regression: an input rewritten in place, cut short within its last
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
  for (const bool in_pieces : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (in_pieces ? " in pieces" : ""));
      WriteBytes(path_, std::string(200, 'x'));
      const std::unique_ptr<InputFile> input =
          in_pieces ? OpenInPieces(64) : Open();
      ASSERT_NE(input, nullptr);
      c.change(path_);
      EXPECT_EQ(input->CheckUnchanged().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace natjoin::internal
