// Rows and bytes written to a spill file and read back through buffers of
// every size: records across the buffer's ends, values longer than the
// buffer, ranges that start inside the file, and ranges that go past its end.

#include "spill/spill_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/memory_spill.h"

namespace natjoin::internal {
namespace {

constexpr size_t kBufferSizes[] = {1, 20, 64, 4096, size_t{1} << 20};

struct Row {
  uint64_t seq;
  std::vector<std::string> values;
};

// Rows of three values, some empty, some longer than most buffers.
std::vector<Row> SampleRows() {
  const size_t lengths[] = {0, 1, 5, 300, 5000, 2, 70000, 9, 0, 130};
  std::vector<Row> rows;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    const size_t n = lengths[i];
    rows.push_back({i * i * 1000,  // sequence numbers of one to three bytes
                    {std::string(n, static_cast<char>('a' + i)),
                     std::to_string(i), std::string(n / 2, 'x')}});
  }
  return rows;
}

TEST(SpillReaderTest, GivesTheRowsWrittenWhateverTheBuffer) {
  const std::vector<Row> rows = SampleRows();
  MemorySpillSpace space;
  const std::unique_ptr<SpillFile> file = space.Create();
  SpillWriter writer(file.get(), 100);
  std::vector<uint64_t> offsets;
  for (const Row& row : rows) {
    offsets.push_back(writer.offset());
    const std::string_view values[] = {row.values[0], row.values[1],
                                       row.values[2]};
    writer.Write(row.seq, values, 3);
  }
  writer.Flush();
  for (const size_t buffer_size : kBufferSizes) {
    // The whole file, and from its fourth row on.
    for (const size_t first : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(testing::Message()
                   << "buffer " << buffer_size << ", from row " << first);
      SpillReader reader(file.get(), offsets[first], writer.offset(), 3,
                         buffer_size);
      std::string_view values[3];
      for (size_t i = first; i < rows.size(); ++i) {
        ASSERT_FALSE(reader.AtEnd());
        EXPECT_EQ(reader.PeekSeq(), rows[i].seq);
        EXPECT_EQ(reader.PeekSeq(), rows[i].seq);
        ASSERT_TRUE(reader.Next(values));
        EXPECT_EQ(reader.number(), rows[i].seq);
        for (size_t v = 0; v < 3; ++v) EXPECT_EQ(values[v], rows[i].values[v]);
      }
      EXPECT_TRUE(reader.AtEnd());
      EXPECT_FALSE(reader.Next(values));
    }
  }
}

TEST(SpillByteReaderTest, GivesTheBytesWrittenWhateverTheBuffer) {
  MemorySpillSpace space;
  const std::unique_ptr<SpillFile> file = space.Create();
  SpillWriter writer(file.get(), 7);
  constexpr size_t kBytes = 1000;
  for (size_t i = 0; i < kBytes; ++i) {
    writer.WriteByte(static_cast<uint8_t>(i * 7));
  }
  writer.Flush();
  for (const size_t buffer_size : kBufferSizes) {
    SCOPED_TRACE(buffer_size);
    SpillByteReader reader(file.get(), kBytes, buffer_size);
    uint8_t b = 0;
    for (size_t i = 0; i < kBytes; ++i) {
      ASSERT_TRUE(reader.Next(&b));
      EXPECT_EQ(b, static_cast<uint8_t>(i * 7));
      EXPECT_EQ(reader.position(), i + 1);
    }
    EXPECT_FALSE(reader.Next(&b));
  }
}

// A range that goes past the end of its file, as a file cut short would.
TEST(SpillReaderTest, FileEndingInsideTheRangeThrowsSpillError) {
  MemorySpillSpace space;
  const std::unique_ptr<SpillFile> file = space.Create();
  SpillWriter writer(file.get(), 100);
  const std::string long_value(500, 'v');
  const std::string_view values[] = {"k", long_value};
  writer.Write(1, values, 2);
  writer.Write(2, values, 2);
  writer.Flush();
  for (const size_t buffer_size : kBufferSizes) {
    SCOPED_TRACE(buffer_size);
    // The second record claimed to hold one more byte than it does.
    SpillReader rows(file.get(), 0, writer.offset() + 1, 2, buffer_size);
    std::string_view read[2];
    ASSERT_TRUE(rows.Next(read));
    ASSERT_TRUE(rows.Next(read));
    try {
      rows.PeekSeq();
      ADD_FAILURE() << "no error";
    } catch (const SpillError& e) {
      EXPECT_STREQ(e.what(), "a temporary file ended early");
    }

    SpillByteReader bytes(file.get(), writer.offset() + 1, buffer_size);
    uint8_t b = 0;
    for (uint64_t i = 0; i < writer.offset(); ++i) ASSERT_TRUE(bytes.Next(&b));
    try {
      bytes.Next(&b);
      ADD_FAILURE() << "no error";
    } catch (const SpillError& e) {
      EXPECT_STREQ(e.what(), "a temporary file ended early");
    }
  }
}

}  // namespace
}  // namespace natjoin::internal
