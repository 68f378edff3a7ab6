// FindByte and CountByte against std::find and std::count, and the walk of
// commas and line ends against a byte loop: every length up to three blocks
// of 16 bytes, the byte at every place, and ranges that end where the
// readable memory ends, so that a read past the range faults.

#include "util/byte_scan.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace natjoin::internal {
namespace {

// Two pages, the second unreadable: a range ending at the first page's end
// has no byte after it that may be read.
class ByteScanTest : public testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    memory_ = static_cast<char*>(p);
    ASSERT_EQ(::mprotect(memory_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override {
    if (memory_ != nullptr) ::munmap(memory_, 2 * page_);
  }

  // `text` copied so that it ends where the readable memory ends.
  const char* AtPageEnd(const std::string& text) {
    char* begin = memory_ + page_ - text.size();
    std::copy(text.begin(), text.end(), begin);
    return begin;
  }

  size_t page_ = 0;
  char* memory_ = nullptr;
};

TEST_F(ByteScanTest, AgreesWithTheStandardAlgorithmsAtEveryPlace) {
  for (size_t length = 0; length <= 48; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      // `at` == length: no wanted byte at all. Another wanted byte follows
      // the first, at the end, to be counted and not found first.
      std::string text(length, 'x');
      if (at < length) text[at] = ',';
      if (at + 1 < length) text[length - 1] = ',';
      SCOPED_TRACE("length " + std::to_string(length) + ", at " +
                   std::to_string(at));
      const char* begin = AtPageEnd(text);
      const char* end = begin + length;
      const char* expected = std::find(begin, end, ',');
      EXPECT_EQ(FindByte(begin, end, ','),
                expected == end ? nullptr : expected);
      EXPECT_EQ(CountByte(begin, end, ','),
                static_cast<size_t>(std::count(begin, end, ',')));
    }
  }
}

TEST_F(ByteScanTest, EveryByteValueIsFoundAndCounted) {
  std::string text;
  for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
  text += text;
  const char* begin = AtPageEnd(text);
  const char* end = begin + text.size();
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(FindByte(begin, end, c), begin + b) << b;
    EXPECT_EQ(CountByte(begin, end, c), 2u) << b;
  }
}

// The walk visits every comma and line end in order, each marked as what it
// is, and stops at the one it is told to: lengths up to three blocks of 16
// bytes, a mark at every place, the text ending at the readable memory's end.
TEST_F(ByteScanTest, WalkVisitsCommasAndLineEndsInOrder) {
  for (size_t length = 0; length <= 48; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      std::string text(length, 'x');
      for (size_t i = at; i < length; i += 3) text[i] = i % 2 ? ',' : '\n';
      const char* begin = AtPageEnd(text);
      const char* end = begin + length;
      // Offsets, not pointers, which a failure would print as strings.
      std::vector<std::pair<size_t, bool>> marks;
      for (const char* p = begin; p != end; ++p) {
        if (*p == ',' || *p == '\n') {
          marks.emplace_back(p - begin, *p == '\n');
        }
      }
      for (size_t stop = 0; stop <= marks.size(); ++stop) {
        SCOPED_TRACE("length " + std::to_string(length) + ", at " +
                     std::to_string(at) + ", stop " + std::to_string(stop));
        std::vector<std::pair<size_t, bool>> visited;
        const char* stopped = WalkCommasAndLineEnds(
            begin, end, [&](const char* p, bool line_end) {
              visited.emplace_back(p - begin, line_end);
              return visited.size() <= stop;
            });
        const size_t expected = std::min(stop + 1, marks.size());
        EXPECT_EQ(visited,
                  std::vector(marks.begin(), marks.begin() + expected));
        EXPECT_EQ(static_cast<size_t>(stopped - begin),
                  stop < marks.size() ? marks[stop].first : length);
      }
    }
  }
}

}  // namespace
}  // namespace natjoin::internal
