// GraceJoin, the join by way of spill files, against the nested-loop
// reference join and the join in memory, on
// tables shaped as the joins that spill meet: keys of one or two columns,
// keys that repeat, a key that holds most rows, no common attribute, empty
// sides, and values longer than any buffer. GraceJoin runs with no memory
// budget to speak of, so that every table is cut into many partitions and
// chunks.

#include "spill/grace_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "spill/memory_plan.h"
#include "support/memory_spill.h"
#include "support/plain_table.h"
#include "support/reference.h"
#include "table/value_list.h"
#include "util/large_allocator.h"

namespace natjoin::internal {
namespace {

// The rows of a PlainTable, as views into it.
class PlainRows final : public RowSource {
 public:
  explicit PlainRows(const PlainTable& table) : table_(table) {}
  bool Next(std::string_view* values) override {
    if (row_ >= table_.RowCount()) return false;
    for (size_t c = 0; c < table_.columns.size(); ++c) {
      values[c] = table_.columns[c][row_];
    }
    ++row_;
    return true;
  }

 private:
  const PlainTable& table_;
  size_t row_ = 0;
};

std::vector<AttributeRef> AttributesOf(const PlainTable& table) {
  std::vector<AttributeRef> attributes;
  for (size_t i = 0; i < table.names.size(); ++i) {
    attributes.push_back({table.names[i], table.types[i]});
  }
  return attributes;
}

// Every row `rows` gives, as a table with the plan's attributes.
PlainTable Drain(const StepPlan& plan, RowSource& rows) {
  StringList names;
  StringList types;
  for (const AttributeRef& a : plan.attributes) {
    names.emplace_back(a.name);
    types.emplace_back(a.type);
  }
  PlainTable result("result", names, types);
  std::vector<std::string_view> values(plan.attributes.size());
  while (rows.Next(values.data())) {
    result.AddRow(StringList(values.begin(), values.end()));
  }
  return result;
}

// A table of `rows` rows whose attribute `names[c]` takes values drawn from
// `domains[c]` distinct ones; with `hot`, nine values in ten of the first
// column are "hot".
PlainTable RandomTable(const StringList& names,
                       const std::vector<size_t>& domains, size_t rows,
                       std::mt19937* random, bool hot = false) {
  PlainTable table("T", names, StringList(names.size(), "text"));
  for (size_t r = 0; r < rows; ++r) {
    StringList row;
    for (size_t c = 0; c < names.size(); ++c) {
      row.push_back(std::to_string((*random)() % domains[c]));
    }
    if (hot && (*random)() % 10 != 0) row[0] = "hot";
    table.AddRow(row);
  }
  return table;
}

// `left` joined with `right` by way of spill files, with no memory budget to
// speak of, so that the right side is spread over every partition there
// may be.
struct SpilledJoin {
  SpilledJoin(
      const PlainTable& left, const PlainTable& right,
      uint64_t right_bytes = uint64_t{1} << 40,
      const SpilledJoinMemory& memory = MemoryPlan::ForBudget(0).spilled_join)
      : plan(PlanStep(AttributesOf(left), AttributesOf(right))),
        left_rows(left),
        right_rows(right),
        join(plan, &left_rows, &right_rows, right_bytes, memory, &space) {}

  const StepPlan plan;
  PlainRows left_rows;
  PlainRows right_rows;
  MemorySpillSpace space;
  GraceJoin join;
};

struct JoinCase {
  const char* what;
  PlainTable left;
  PlainTable right;
};

std::vector<JoinCase> JoinCases() {
  std::mt19937 random(42);
  std::vector<JoinCase> cases;
  cases.push_back({"key join",
                   RandomTable({"id", "x"}, {3000, 50}, 2000, &random),
                   RandomTable({"id", "y"}, {3000, 50}, 2000, &random)});
  cases.push_back({"two-column key",
                   RandomTable({"a", "b", "x"}, {40, 40, 9}, 1500, &random),
                   RandomTable({"a", "b", "y"}, {40, 40, 9}, 1500, &random)});
  cases.push_back({"fan-out: keys repeat on both sides",
                   RandomTable({"id", "x"}, {100, 1000}, 500, &random),
                   RandomTable({"id", "y"}, {100, 1000}, 3000, &random)});
  cases.push_back(
      {"skew: one key holds most rows",
       RandomTable({"id", "x"}, {400, 1000}, 300, &random, /*hot=*/true),
       RandomTable({"id", "y"}, {400, 1000}, 3000, &random, /*hot=*/true)});
  cases.push_back({"cross product", RandomTable({"a"}, {1000}, 20, &random),
                   RandomTable({"b", "c"}, {1000, 1000}, 2000, &random)});
  cases.push_back({"right adds no attribute",
                   RandomTable({"id", "x"}, {50, 1000}, 400, &random),
                   RandomTable({"id"}, {60}, 300, &random)});
  cases.push_back({"empty left", RandomTable({"id"}, {10}, 0, &random),
                   RandomTable({"id", "y"}, {10, 10}, 100, &random)});
  cases.push_back({"empty right", RandomTable({"id"}, {10}, 100, &random),
                   RandomTable({"id", "y"}, {10, 10}, 0, &random)});
  JoinCase wide{"values longer than the buffers",
                RandomTable({"id", "x"}, {20, 5}, 60, &random),
                RandomTable({"id", "y"}, {20, 5}, 60, &random)};
  for (size_t r = 0; r < 60; r += 7) {
    wide.left.columns[1][r] = std::string(100000 + r, 'l');
    wide.right.columns[1][r] = std::string(300000 + r, 'r');
    wide.right.columns[0][r] = std::string(70000, 'k');
    wide.left.columns[0][r] = std::string(70000, 'k');
  }
  cases.push_back(std::move(wide));
  return cases;
}

TEST(GraceJoinTest, JoinsAsTheNestedLoopDoesInManyPartitionsAndChunks) {
  // The least chunk a budget gives, and chunks of one row or a few.
  for (const uint64_t chunk : {uint64_t{0}, uint64_t{1}, uint64_t{200}}) {
    SpilledJoinMemory memory = MemoryPlan::ForBudget(0).spilled_join;
    if (chunk > 0) memory.chunk = chunk;
    for (const JoinCase& c : JoinCases()) {
      SCOPED_TRACE(std::string(c.what) + " in chunks of " +
                   std::to_string(memory.chunk));
      const StepPlan plan =
          PlanStep(AttributesOf(c.left), AttributesOf(c.right));
      PlainRows left(c.left);
      PlainRows right(c.right);
      MemorySpillSpace space;
      // Right bytes far beyond the budget: as many partitions as allowed.
      GraceJoin join(plan, &left, &right, /*right_bytes=*/size_t{1} << 40,
                     memory, &space);
      EXPECT_EQ(Drain(plan, join), reference::NestedLoopJoin(c.left, c.right));
    }
  }
}

// A left table A(id, x) of `left_rows` rows and a right one B(id, y) of
// `right_rows`: left row r has the key r * 7 % keys, right row r the key
// r % keys, and each row's other value names it.
struct TaggedTables {
  TaggedTables(size_t left_rows, size_t right_rows, size_t keys)
      : left("A", {"id", "x"}, {"int", "text"}),
        right("B", {"id", "y"}, {"int", "text"}) {
    for (size_t r = 0; r < left_rows; ++r) {
      left.AddRow({std::to_string(r * 7 % keys), Tagged('x', r)});
    }
    for (size_t r = 0; r < right_rows; ++r) {
      right.AddRow({std::to_string(r % keys), Tagged('y', r)});
    }
  }

  PlainTable left;
  PlainTable right;
};

// A chunk large enough to be read in the order of its groups, whose keys
// each hold 300 rows spread over it, one of them with a value longer than a
// packed value holds: the rows come out as from the table held in row order.
TEST(GraceJoinTest, LargeChunkReadInGroupOrderKeepsTheRowOrder) {
  constexpr size_t kKeys = 1000;
  TaggedTables tables(2000, 300000, kKeys);
  tables.right.columns[1][kKeys * 150] = std::string(70000, 'r');
  SpilledJoin spilled(tables.left, tables.right, /*right_bytes=*/1 << 20,
                      MemoryPlan::ForBudget(uint64_t{1} << 30).spilled_join);
  EXPECT_EQ(Drain(spilled.plan, spilled.join).columns,
            ToPlain(ToTable(tables.left) + ToTable(tables.right)).columns);
}

// A chunk that outgrows the caches but has too few rows for a table held to
// be copied is read in group order too; its rows keep their order.
TEST(GraceJoinTest, ChunkBeyondTheCachesReadInGroupOrderKeepsTheRowOrder) {
  const TaggedTables tables(3000, 40000, 500);
  SpilledJoin spilled(tables.left, tables.right, /*right_bytes=*/1 << 20,
                      MemoryPlan::ForBudget(uint64_t{1} << 30).spilled_join);
  EXPECT_EQ(Drain(spilled.plan, spilled.join).columns,
            ToPlain(ToTable(tables.left) + ToTable(tables.right)).columns);
}

// The rows of a source, each given while no freed memory is kept.
class KeptNoneWhileGiving final : public RowSource {
 public:
  explicit KeptNoneWhileGiving(RowSource* rows) : rows_(rows) {}

  bool Next(std::string_view* values) override {
    const bool given = rows_->Next(values);
    EXPECT_EQ(KeptLargeBytes(), 0u);
    return given;
  }

 private:
  RowSource* rows_;
};

// Partitions whose chunks take arrays of 64 KiB and more: each chunk maps
// what the one before let go, with that chunk's bytes still in it, and the
// rows are those of the join in memory. Nothing is kept once the merge
// runs, which reads through the memory the chunks took.
TEST(GraceJoinTest, ChunksReuseTheMemoryTheOneBeforeLetGo) {
  const TaggedTables tables(3000, 40000, 20000);
  // Estimated at 8 MiB, the right side is split into 4 partitions of
  // 10,000 rows.
  SpilledJoin spilled(tables.left, tables.right, /*right_bytes=*/8 << 20,
                      MemoryPlan::ForBudget(uint64_t{1} << 30).spilled_join);
  KeptNoneWhileGiving rows(&spilled.join);
  EXPECT_EQ(Drain(spilled.plan, rows),
            reference::NestedLoopJoin(tables.left, tables.right));
}

TEST(GraceJoinTest, FanOutSpillsTheRightValuesNotTheResultRows) {
  PlainTable left("A", {"id", "x"}, {"int", "text"});
  for (size_t r = 0; r < 400; ++r) {
    left.AddRow({std::to_string(r % 4), std::string(100, 'x')});
  }
  PlainTable right("B", {"id", "y"}, {"int", "text"});
  for (size_t r = 0; r < 200; ++r) {
    right.AddRow({std::to_string(r % 4), std::to_string(r % 10)});
  }
  SpilledJoin spilled(left, right);
  const PlainTable result = Drain(spilled.plan, spilled.join);
  ASSERT_EQ(result, reference::NestedLoopJoin(left, right));
  ASSERT_EQ(result.RowCount(), 400 * 50);
  const size_t result_bytes = result.RowCount() * 102;
  EXPECT_LT(spilled.space.bytes_appended(), result_bytes / 8);
}

// The merge holds one long left row at a time, however many partitions the
// rows it merges come from. Regression: the reader of each partition kept
// the buffer it had grown for its last long row until the partition's next
// row, so that a run near a memory limit held a long row a partition, and
// passed or failed as the random hash key spread the long rows.
TEST(GraceJoinTest, MergeHoldsOneLongLeftRowAtATime) {
  constexpr size_t kLong = size_t{1} << 20;
  constexpr size_t kKeys = 8;
  constexpr size_t kRows = 3 * kKeys;
  // Each key's partition gives a long row, then the other keys' do.
  PlainTable left("A", {"id", "x"}, {"int", "text"});
  for (size_t r = 0; r < kRows; ++r) {
    left.AddRow({std::to_string(r % kKeys), std::string(kLong + r, 'x')});
  }
  PlainTable right("B", {"id", "y"}, {"int", "text"});
  for (size_t k = 0; k < kKeys; ++k) right.AddRow({std::to_string(k), "y"});
  SpilledJoin spilled(left, right);
  std::vector<std::string_view> values(spilled.plan.attributes.size());
  ASSERT_TRUE(spilled.join.Next(values.data()));
  const size_t merging = MappedBytes();
  size_t most = merging;
  size_t rows = 1;
  while (spilled.join.Next(values.data())) {
    most = std::max(most, MappedBytes());
    ++rows;
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_LE(most - merging, 2 * (kLong + kRows + (size_t{4} << 10)));
}

TEST(GraceJoinTest, FullSpillSpaceIsThrownAsSpillError) {
  const JoinCase c = JoinCases()[0];
  const StepPlan plan = PlanStep(AttributesOf(c.left), AttributesOf(c.right));
  PlainRows left(c.left);
  PlainRows right(c.right);
  MemorySpillSpace space(/*capacity=*/10000);
  GraceJoin join(plan, &left, &right, size_t{1} << 40,
                 MemoryPlan::ForBudget(0).spilled_join, &space);
  std::vector<std::string_view> values(plan.attributes.size());
  try {
    join.Next(values.data());
    FAIL() << "no error";
  } catch (const SpillError& e) {
    EXPECT_STREQ(e.what(), "the spill space is full");
  }
}

}  // namespace
}  // namespace natjoin::internal
