// Tests of what tables cost in memory: the bytes the library allocates for a
// table, for a join and its result, and what a result keeps alive once its
// operands are gone.
//
// Every allocation through the global operator new is counted in bytes in
// this binary; the library's large allocations are mapped directly and
// counted by MappedBytes(). ThreadSanitizer's runtime defines the global
// operator new itself, so under it the replacement is left out and the tests
// are skipped.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "join/pipeline.h"
#include "natjoin/table.h"
#include "support/counting_new.h"
#include "table/row_stream.h"
#include "table/table_rows.h"
#include "util/large_allocator.h"

namespace natjoin::internal {
namespace {

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;

std::atomic<size_t> g_peak_bytes = 0;  // of LibraryBytes()

size_t LibraryBytes() { return g_allocated_bytes + MappedBytes(); }

// Called after each allocation through operator new.
void RecordPeak(size_t allocated_bytes) {
  const size_t total = allocated_bytes + MappedBytes();
  size_t peak = g_peak_bytes;
  while (total > peak && !g_peak_bytes.compare_exchange_weak(peak, total)) {
  }
}

// Measures the bytes allocated from its construction on: what is still
// held, and the most that was held at once. A mapped allocation counts
// towards the peak from the next allocation through operator new on.
class Meter {
 public:
  Meter() : start_(LibraryBytes()) { g_peak_bytes = start_; }

  // Bytes held now beyond those held at the start; 0 when fewer.
  size_t Held() const {
    const size_t now = LibraryBytes();
    return now > start_ ? now - start_ : 0;
  }
  size_t Peak() const {
    const size_t peak = std::max<size_t>(g_peak_bytes, LibraryBytes());
    return peak - start_;
  }

 private:
  size_t start_;
};

class TableMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!kCountsAllocations) {
      GTEST_SKIP() << "ThreadSanitizer replaces operator new; bytes are not "
                      "counted";
    }
    g_after_allocation = &RecordPeak;
  }
};

// A table named `name` with the attributes `names` (all of type int) and
// `rows` rows, row k holding value(k, i) in attribute i.
template <typename Value>
Table MakeTable(const std::string& name, const StringList& names, size_t rows,
                Value value) {
  Table t(name);
  t.SetAttribs(names, StringList(names.size(), "int"));
  StringList row(names.size());
  for (size_t k = 0; k < rows; ++k) {
    for (size_t i = 0; i < names.size(); ++i) row[i] = value(k, i);
    t.InsertRow(row);
  }
  return t;
}

// `count` attribute names "PREFIX0", "PREFIX1", ..., in lower-cased order
// when `count` is at most 10,000.
StringList Names(const std::string& prefix, size_t count) {
  StringList names;
  for (size_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(10000 + i);
    names.push_back(prefix + number.substr(1));
  }
  return names;
}

// Each column used to take an arena block of 64 KiB at its first row: a
// one-row table of 1,000 attributes allocated 66 MB.
TEST_F(TableMemoryTest, ColumnsDoNotEachTakeAnArenaBlock) {
  const StringList names = Names("a", 1000);
  const Meter meter;
  const Table t = MakeTable("T", names, 1,
                            [](size_t, size_t i) { return std::to_string(i); });
  EXPECT_LE(meter.Peak(), 1 * kMiB);
  EXPECT_LE(meter.Held(), 1 * kMiB);
  EXPECT_EQ(t.GetRow(0)[999], "999");
}

// 20,000 tables of three attributes and one row each, 60 KB of values, then
// joined one after another as a program using the library folds them.
TEST_F(TableMemoryTest, ManySmallTablesCostWhatTheyHold) {
  const StringList names = {"a", "b", "c"};
  const Meter meter;
  std::vector<Table> tables;
  tables.reserve(20000);
  for (int k = 0; k < 20000; ++k) {
    tables.push_back(
        MakeTable(std::to_string(k), names, 1,
                  [](size_t, size_t i) { return std::string(1, "123"[i]); }));
  }
  ASSERT_LE(meter.Peak(), 32 * kMiB) << "building the tables";
  Table result = tables[0];
  for (const Table& t : tables) result = result + t;
  EXPECT_LE(meter.Peak(), 32 * kMiB);
  EXPECT_EQ(result.GetRowNum(), 1);
  EXPECT_EQ(result.GetRow(0), (StringList{"1", "2", "3"}));
}

// Every result column used to share every operand column's storage, each
// through a linear search: two tables of 1,000 attributes took 188 MB to
// join, and copying the result 61 MB more.
TEST_F(TableMemoryTest, WideJoinSharesEachOperandOnce) {
  StringList left_names = Names("a", 1000);
  StringList right_names = Names("b", 1000);
  left_names[0] = right_names[0] = "k";
  const auto value = [](size_t k, size_t i) {
    return std::to_string(i == 0 ? k : 10 * i + k);
  };
  const Table left = MakeTable("L", left_names, 4, value);
  const Table right = MakeTable("R", right_names, 4, value);

  const Meter join_meter;
  const Table result = left + right;
  EXPECT_LE(join_meter.Peak(), 2 * kMiB);
  ASSERT_EQ(result.GetColNum(), 1999);
  ASSERT_EQ(result.GetRowNum(), 4);
  EXPECT_EQ(result.GetRow(3)[1998], "9993");

  const Meter copy_meter;
  const Table copy = result;
  EXPECT_LE(copy_meter.Peak(), 1 * kMiB);
  EXPECT_EQ(copy.GetRow(3), result.GetRow(3));
}

// A result used to share all of its operands' storage: a one-row result of
// joining a table of a million rows held 43 MiB after both operands were
// gone. The large table is the left operand in one case, the right in the
// other.
TEST_F(TableMemoryTest, SmallResultDoesNotKeepLargeOperandAlive) {
  StringList ids;
  StringList xs;
  for (int k = 0; k < 1000000; ++k) {
    ids.push_back(std::to_string(k));
    xs.push_back("value " + std::to_string(k));
  }
  for (const bool large_left : {true, false}) {
    SCOPED_TRACE(large_left ? "large left operand" : "large right operand");
    const Meter meter;
    Table result;
    {
      auto large = std::make_unique<Table>("L");
      large->SetAttribs({"id", "x"}, {"int", "text"});
      large->InsertColumn(1, ids);
      large->InsertColumn(2, xs);
      auto small = std::make_unique<Table>("S");
      small->SetAttribs({"id", "y"}, {"int", "text"});
      small->InsertRow({"777777", "y"});
      result = large_left ? *large + *small : *small + *large;
    }
    EXPECT_LE(meter.Held(), 1 * kMiB);
    ASSERT_EQ(result.GetRowNum(), 1);
    EXPECT_EQ(result.GetRow(0), (StringList{"777777", "value 777777", "y"}));
  }
}

// A result that uses most of its operands' bytes shares them instead of
// copying them: it costs little more than its 8-byte references.
TEST_F(TableMemoryTest, LargeResultSharesItsOperandsBytes) {
  const auto value = [](size_t k, size_t i) {
    return i == 0 ? std::to_string(k) : std::string(100, 'a' + k % 26);
  };
  const Table left = MakeTable("L", {"id", "x"}, 10000, value);
  const Table right = MakeTable("R", {"id", "y"}, 10000, value);
  const Meter meter;
  const Table result = left + right;
  ASSERT_EQ(result.GetRowNum(), 10000);
  // Copies of the values would take 2 MB; the references take 240 KB.
  EXPECT_LE(meter.Held(), 512 * kKiB);
}

// InsertColumn must let the values it replaces go, though they stay in the
// storage the table shares: else replacing a column of 100 KB a hundred
// times holds 10 MB.
TEST_F(TableMemoryTest, ReplacedColumnsDoNotAccumulate) {
  Table t("T");
  t.SetAttribs({"a", "b"}, {"text", "int"});
  t.InsertRow({"x", "1"});
  const Meter meter;
  for (int i = 0; i < 100; ++i) {
    t.InsertColumn(1,
                   {std::string(100 * kKiB, static_cast<char>('0' + i % 10))});
  }
  EXPECT_LE(meter.Held(), 1 * kMiB);
  EXPECT_EQ(t.GetRow(0), (StringList{std::string(100 * kKiB, '9'), "1"}));
}

// A copy used to keep the source's storage, into which the source went on
// storing its later rows: the copy of a one-row table held every row added to
// the source afterwards, even after the source was gone.
TEST_F(TableMemoryTest, CopyDoesNotKeepRowsLaterAddedToItsSource) {
  const Meter meter;
  Table copy;
  {
    Table source = MakeTable(
        "T", {"a"}, 1, [](size_t, size_t) { return std::string("first"); });
    copy = source;
    for (int k = 0; k < 10000; ++k) source.InsertRow({std::string(200, 'v')});
  }
  EXPECT_LE(meter.Held(), 64 * kKiB);
  EXPECT_EQ(copy.GetColumn(1), StringList{"first"});
}

// Rows of two values, a key and a long value, read into one buffer that the
// next row overwrites, as rows read from a file are.
class LongRows final : public RowSource {
 public:
  LongRows(size_t rows, size_t bytes) : rows_(rows), buffer_(bytes, 'v') {}

  bool Next(std::string_view* values) override {
    if (next_ == rows_) return false;
    key_ = std::to_string(next_++ % 2);
    values[0] = key_;
    values[1] = buffer_;
    return true;
  }

 private:
  size_t rows_;
  size_t next_ = 0;
  std::string key_;
  std::string buffer_;
};

class CountingSink final : public RowSink {
 public:
  void Write(const std::string_view*) override { ++rows; }
  size_t rows = 0;
};

// The pipeline used to need its source's views to last 32 rows, which a
// source of long rows met by holding a copy of each of the last 33 rows.
TEST_F(TableMemoryTest, PipelineHoldsOneLongRowOfASourceWhoseViewsDoNotLast) {
  constexpr size_t kRowBytes = 256 * kKiB;
  const Table right = MakeTable("B", {"k", "x"}, 4, [](size_t k, size_t i) {
    return std::to_string(i == 0 ? k % 2 : k);
  });
  LongRows left(40, kRowBytes);
  JoinPipeline pipeline({{"k", "int"}, {"v", "text"}});
  pipeline.AddStep(right, 0);
  CountingSink sink;
  const Meter meter;
  pipeline.Run(left, sink);
  EXPECT_EQ(sink.rows, 80);
  EXPECT_LE(meter.Peak(), 2 * kRowBytes + 64 * kKiB);
}

}  // namespace
}  // namespace natjoin::internal
