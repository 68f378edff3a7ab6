// The check of a block's row lines in a text in memory, which finds line ends
// and commas 16 bytes at a time, against the same check of the text read in
// pieces, which reads it line by line: the same rows and errors for lines
// that end at every place within a block of 16 bytes, with LF and CR LF
// line ends, a block ended by an empty line or by the end of the text, and
// a row of too few or too many values. The text in memory ends where the
// readable memory ends, so that a read past it faults.

#include "input/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "input/input_file.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

// What a scan found, in a form that compares whole.
std::string Describe(const Status& status, const InputLayout& layout,
                     std::string_view text) {
  if (!status.ok()) return status.message();
  std::string found;
  for (const BlockLayout& block : layout.blocks) {
    found += std::string(block.name) + ": " + std::to_string(block.row_count) +
             " rows [" + std::to_string(block.rows_offset) + ", +" +
             std::to_string(block.rows_bytes) + ")\n";
    if (!block.rows.empty()) {
      EXPECT_EQ(block.rows, text.substr(block.rows_offset, block.rows_bytes));
    }
  }
  return found;
}

class ScanRowsTest : public testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = 4 * page_;
    void* p = ::mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    memory_ = static_cast<char*>(p);
    ASSERT_EQ(::mprotect(memory_ + size_, page_, PROT_NONE), 0);
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    if (memory_ != nullptr) ::munmap(memory_, size_ + page_);
  }

  // The scan of `text` in memory, ending where the readable memory ends.
  std::string InMemory(const std::string& text) {
    EXPECT_LE(text.size(), size_);
    char* begin = memory_ + size_ - text.size();
    std::copy(text.begin(), text.end(), begin);
    const std::string_view view(begin, text.size());
    InputLayout layout;
    const Status status = ScanInput("in.txt", view, &layout);
    return Describe(status, layout, view);
  }

  // The scan of `text` read from a file in pieces of 5 bytes.
  std::string InPieces(const std::string& text) {
    const std::string path = (dir_.path() / "in.txt").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::unique_ptr<InputFile> input =
        InputFile::ReadInPieces("in.txt", fd, 5);
    ::close(fd);
    InputLayout layout;
    const Status status = ScanInput("in.txt", *input, &layout);
    return Describe(status, layout, text);
  }

 private:
  size_t page_ = 0;
  size_t size_ = 0;
  char* memory_ = nullptr;
  TempDir dir_{"natjoin-scan-"};
};

// Row r of a table of two values: a first value of 1 to 19 bytes, so that
// the lines end at every place of a 16-byte block, and a second that may
// hold a CR that ends no line.
std::string Row(size_t r) {
  std::string row(1 + r % 19, static_cast<char>('a' + r % 26));
  row += ',';
  row += r % 7 == 3 ? "x\ry" : std::to_string(r);
  return row;
}

TEST_F(ScanRowsTest, RowsInMemoryMatchRowsReadLineByLine) {
  struct Ending {
    const char* name;
    const char* query;
    // After the last row of A and its line end; null for no line end.
    const char* text;
  };
  const Ending endings[] = {
      {"an empty line, then B", "JOIN(A,B)", "\nB(b int)\n1\n"},
      {"an empty CR LF line, then B", "JOIN(A,B)", "\r\nB(b int)\n1"},
      {"the end of the text after a line end", "JOIN(A)", ""},
      {"the end of the text without a line end", "JOIN(A)", nullptr},
      {"a last row that ends in a CR", "JOIN(A)", ",\r"},
      {"a last row of a lone CR", "JOIN(A)", "\r"},
  };
  for (const char* eol : {"\n", "\r\n"}) {
    for (size_t rows = 0; rows <= 40; rows += 1 + rows / 4) {
      for (const Ending& ending : endings) {
        for (const int bad : {-1, 0, 1}) {  // the values of row rows / 2
          std::string text = ending.query;
          text += "\n--\nA(a text, b text)\n";
          for (size_t r = 0; r < rows; ++r) {
            std::string row = Row(r);
            if (r == rows / 2 && bad < 0) row = row.substr(0, row.find(','));
            if (r == rows / 2 && bad > 0) row += ",z";
            text += row;
            if (ending.text != nullptr || r + 1 < rows) text += eol;
          }
          if (ending.text != nullptr) text += ending.text;
          SCOPED_TRACE(testing::Message() << rows << " rows, lines ending in "
                                          << (eol[0] == '\r' ? "CR LF" : "LF")
                                          << ", " << ending.name << ", row "
                                          << rows / 2 << " changed by " << bad);
          ASSERT_EQ(InMemory(text), InPieces(text))
              << testing::PrintToString(text);
        }
      }
    }
  }
}

// The exact message for a row of the wrong number of values, wherever its
// line end falls.
TEST_F(ScanRowsTest, WrongRowIsNamedByItsLine) {
  for (size_t length = 1; length <= 40; ++length) {
    std::string text = "JOIN(A)\n--\nA(a text, b text)\n1,2\n";
    text += std::string(length, 'v') + "\n3,4\n";
    EXPECT_EQ(InMemory(text),
              "in.txt:5: the row has 1 value but table \"A\" has 2 attributes")
        << length;
  }
}

}  // namespace
}  // namespace natjoin::internal
