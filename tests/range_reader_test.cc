// RangeReader over a source held in a string: items taken across the ends
// of the buffer, items larger than the buffer, sources that give fewer bytes
// than asked for, and a source that ends inside the range. Every byte of the
// range is read from the source once, and none outside it.

#include "util/range_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace natjoin::internal {
namespace {

struct EndedEarly : std::runtime_error {
  EndedEarly() : std::runtime_error("the source ended early") {}
};

// The bytes of a string, at most `most_per_read` of them a read.
class StringSource final : public RangeSource {
 public:
  StringSource(std::string bytes, size_t most_per_read)
      : bytes_(std::move(bytes)), most_per_read_(most_per_read) {}

  size_t Read(uint64_t offset, char* buffer, size_t n) override {
    EXPECT_GT(n, 0u);
    lowest_ = std::min(lowest_, offset);
    highest_ = std::max(highest_, offset + n);
    if (offset >= bytes_.size()) return 0;
    n = std::min({n, most_per_read_, bytes_.size() - offset});
    std::memcpy(buffer, bytes_.data() + offset, n);
    bytes_read_ += n;
    return n;
  }

  [[noreturn]] void ThrowEndedEarly() override { throw EndedEarly(); }

  const std::string& bytes() const { return bytes_; }
  // The bytes given, and the lowest and highest offset asked for.
  size_t bytes_read() const { return bytes_read_; }
  uint64_t lowest() const { return lowest_; }
  uint64_t highest() const { return highest_; }

 private:
  std::string bytes_;
  size_t most_per_read_;
  size_t bytes_read_ = 0;
  uint64_t lowest_ = UINT64_MAX;
  uint64_t highest_ = 0;
};

std::string Letters(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

constexpr size_t kAll = SIZE_MAX;

TEST(RangeReaderTest, GivesEveryItemWhereverTheBufferEnds) {
  // The range [3, 37) of 40 bytes: 34 bytes.
  constexpr uint64_t kBegin = 3;
  constexpr uint64_t kEnd = 37;
  struct Case {
    const char* what;
    size_t buffer_size;
    size_t most_per_read;
    std::vector<size_t> items;  // their lengths, in order
    size_t last_buffer_size;
  };
  const std::vector<size_t> threes = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4};
  const Case cases[] = {
      {"items across the ends of the buffer", 8, kAll, threes, 8},
      {"reads of one byte", 8, 1, threes, 8},
      {"reads of three bytes", 8, 3, threes, 8},
      {"items as large as the buffer", 5, kAll, {5, 5, 5, 5, 5, 5, 4}, 5},
      {"one byte at a time", 1, 2, std::vector<size_t>(34, 1), 1},
      {"an item grows the buffer to its size", 4, kAll, {2, 10, 3, 4, 15}, 15},
      {"the same, read a byte at a time", 4, 1, {2, 10, 3, 4, 15}, 15},
      {"a buffer larger than the range", 100, kAll, {1, 20, 13}, 100},
      {"empty items", 4, kAll, {0, 3, 0, 31, 0}, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::accumulate(c.items.begin(), c.items.end(), size_t{0}),
              kEnd - kBegin);
    StringSource source(Letters(40), c.most_per_read);
    RangeReader reader(&source, kBegin, kEnd, c.buffer_size);
    EXPECT_EQ(reader.buffer_size(), 0u);
    uint64_t at = kBegin;
    for (const size_t n : c.items) {
      ASSERT_TRUE(reader.Ensure(n));
      ASSERT_GE(reader.available(), n);
      EXPECT_EQ(std::string_view(reader.data(), n),
                std::string_view(source.bytes()).substr(at, n));
      EXPECT_EQ(reader.position(), at);
      reader.Consume(n);
      at += n;
    }
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_FALSE(reader.Ensure(1));
    EXPECT_EQ(reader.available(), 0u);
    EXPECT_EQ(reader.buffer_size(), c.last_buffer_size);
    EXPECT_EQ(source.bytes_read(), kEnd - kBegin);
    EXPECT_EQ(source.lowest(), kBegin);
    EXPECT_EQ(source.highest(), kEnd);
    reader.Release();
    EXPECT_EQ(reader.buffer_size(), 0u);
  }
}

TEST(RangeReaderTest, EnsurePastTheEndBuffersWhatIsLeft) {
  for (const size_t most_per_read : {size_t{1}, kAll}) {
    SCOPED_TRACE(most_per_read);
    StringSource source(Letters(30), most_per_read);
    RangeReader reader(&source, 0, 20, 8);
    ASSERT_TRUE(reader.Ensure(6));
    reader.Consume(6);
    ASSERT_TRUE(reader.Ensure(8));
    reader.Consume(8);
    EXPECT_FALSE(reader.Ensure(8));
    EXPECT_EQ(std::string_view(reader.data(), reader.available()),
              std::string_view(source.bytes()).substr(14, 6));
    EXPECT_TRUE(reader.AllBuffered());
    EXPECT_FALSE(reader.AtEnd());
    EXPECT_EQ(reader.buffer_size(), 8u);
    EXPECT_EQ(source.highest(), 20u);
  }
}

TEST(RangeReaderTest, EmptyRangeReadsNothing) {
  StringSource source(Letters(10), kAll);
  RangeReader reader(&source, 4, 4, 8);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_TRUE(reader.Ensure(0));
  EXPECT_FALSE(reader.Ensure(1));
  EXPECT_EQ(reader.buffer_size(), 0u);
  EXPECT_EQ(source.highest(), 0u);
}

// A source shorter than the range: the read that gets no byte inside the
// range throws the source's error, whatever the reads give before it.
TEST(RangeReaderTest, SourceEndingInsideTheRangeThrowsItsError) {
  struct Case {
    size_t buffer_size;
    size_t most_per_read;
    size_t item;  // read after the 20 bytes the source has
  };
  const Case cases[] = {
      {8, kAll, 1}, {8, 3, 1}, {8, 1, 4}, {32, kAll, 5}, {4, kAll, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "buffer " << c.buffer_size << ", reads of "
                 << c.most_per_read << ", item " << c.item);
    StringSource source(Letters(20), c.most_per_read);
    RangeReader reader(&source, 0, 30, c.buffer_size);
    for (size_t taken = 0; taken < 20; ++taken) {
      ASSERT_TRUE(reader.Ensure(1));
      reader.Consume(1);
    }
    EXPECT_THROW(reader.Ensure(c.item), EndedEarly);
    EXPECT_EQ(reader.position(), 20u);
  }
}

}  // namespace
}  // namespace natjoin::internal
