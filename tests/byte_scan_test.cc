// FindByte and CountByte against std::find and std::count: every length up
// to three blocks of 16 bytes, the byte at every place, and ranges that end
// where the readable memory ends, so that a read past the range faults.

#include "driver/byte_scan.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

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

}  // namespace
}  // namespace natjoin::internal
