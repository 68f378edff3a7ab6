// The fold of the join list, run with no budget at all (every table
// spilled, cut into as many partitions and chunks as allowed), with budgets
// that hold a few small tables at a time, and with room for every table,
// must write exactly the output of every end-to-end case and example.

#include "command/fold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/run.h"
#include "input/scan.h"
#include "join/group_order.h"
#include "os/memory_budget.h"
#include "output/output.h"
#include "spill/memory_plan.h"
#include "support/case_files.h"
#include "support/fake_file_system.h"
#include "support/file_bytes.h"
#include "support/memory_spill.h"
#include "support/reference.h"
#include "support/temp_dir.h"
#include "table/value_list.h"

namespace natjoin::internal {
namespace {

// The output of the fold of `input`, named in.txt, in the memory `plan`
// gives.
std::string FoldOutput(const std::string& input, const MemoryPlan& plan,
                       MemorySpillSpace* space) {
  FakeFileSystem files;
  files.inputs["in.txt"] = input;
  std::unique_ptr<InputFile> in;
  EXPECT_TRUE(files.OpenInput("in.txt", &in).ok());
  InputLayout layout;
  if (!ScanInput("in.txt", in->bytes(), &layout).ok()) return "refused";
  std::unique_ptr<OutputFile> file;
  EXPECT_TRUE(files.NewOutputFile("out.txt", &file).ok());
  Fold fold(layout, plan, space);
  fold.Start();
  EXPECT_TRUE(WriteOutput(
                  *in, fold.name(), fold.attributes(),
                  [&](RowSink& sink) { fold.Run(sink); }, file.get())
                  .ok());
  return files.outputs["out.txt"];
}

// The output of the fold of `input`, named in.txt, in `budget` bytes.
std::string FoldOutput(const std::string& input, uint64_t budget,
                       MemorySpillSpace* space) {
  return FoldOutput(input, MemoryPlan::ForBudget(budget), space);
}

// The plan of `budget` bytes, but whose whole budget is only what one phase
// may hold: a fold whose tables do not fit one phase's share runs in
// phases, though they might fit the budget.
MemoryPlan InPhases(uint64_t budget) {
  MemoryPlan plan = MemoryPlan::ForBudget(budget);
  plan.budget = plan.held;
  return plan;
}

TEST(FoldTest, WritesTheOutputOfEveryCaseAtAnyBudget) {
  const std::vector<CaseFile> cases =
      CaseFiles(NATJOIN_CASES_DIR, NATJOIN_EXAMPLES_DIR);
  ASSERT_FALSE(cases.empty());
  // No room at all spills every table; a few kilobytes hold one table of a
  // few rows, or a few, so that most folds of the cases run in several
  // phases; a budget that holds every table is one phase, as are those of
  // a few kilobytes for the folds that fit them.
  struct Plan {
    std::string label;
    MemoryPlan plan;
  };
  std::vector<Plan> plans;
  for (const uint64_t budget : {0, 3000, 6000, 20000}) {
    plans.push_back({"phases in " + std::to_string(budget), InPhases(budget)});
  }
  for (const uint64_t budget : {6000, 20000}) {
    plans.push_back({std::to_string(budget), MemoryPlan::ForBudget(budget)});
  }
  plans.push_back({"no limit", MemoryPlan::ForBudget(UINT64_MAX)});
  for (const Plan& p : plans) {
    for (const CaseFile& c : cases) {
      SCOPED_TRACE(c.input.string() + " in " + p.label);
      const std::string input = ReadBytes(c.input);
      MemorySpillSpace space;
      const std::string output = FoldOutput(input, p.plan, &space);
      if (output != "refused") {
        EXPECT_EQ(output, ReadBytes(c.expected));
      }
    }
  }
}

// With no room to hold a table, and chunks of a row or a few rows, every
// join goes by way of as many partitions as a join may have, each cut into
// chunks of a row or a few: the output is still the expected one.
TEST(FoldTest, WritesTheOutputOfEveryCaseInManyPartitionsAndChunks) {
  const std::vector<CaseFile> cases =
      CaseFiles(NATJOIN_CASES_DIR, NATJOIN_EXAMPLES_DIR);
  ASSERT_FALSE(cases.empty());
  for (const uint64_t chunk : {1, 300, 5000}) {
    MemoryPlan plan = MemoryPlan::ForBudget(0);
    plan.spilled_join.chunk = chunk;
    for (const CaseFile& c : cases) {
      SCOPED_TRACE(c.input.string() + " in chunks of " + std::to_string(chunk));
      const std::string input = ReadBytes(c.input);
      MemorySpillSpace space;
      const std::string output = FoldOutput(input, plan, &space);
      if (output != "refused") {
        EXPECT_EQ(output, ReadBytes(c.expected));
      }
    }
  }
}

// Sets the memory plan of the runs in this process for the life of the
// object.
class ScopedMemoryPlan {
 public:
  explicit ScopedMemoryPlan(const MemoryPlan& plan) {
    SetMemoryPlanForTesting(&plan);
  }
  ~ScopedMemoryPlan() { SetMemoryPlanForTesting(nullptr); }

  ScopedMemoryPlan(const ScopedMemoryPlan&) = delete;
  ScopedMemoryPlan& operator=(const ScopedMemoryPlan&) = delete;
};

// Whole runs on the real file system with almost no memory: every input
// read in pieces, or read into memory no further than its first bytes and
// then copied to a temporary file; every table joined by way of partitions
// in chunks of a row.
TEST(FoldTest, RunInLittleMemoryWritesTheOutputOfEveryCase) {
  const std::vector<CaseFile> cases =
      CaseFiles(NATJOIN_CASES_DIR, NATJOIN_EXAMPLES_DIR);
  ASSERT_FALSE(cases.empty());
  const TempDir temp("natjoin-little-");
  ASSERT_FALSE(temp.path().empty());
  const std::string out = (temp.path() / "out.txt").string();
  for (const uint64_t mapped_input : {uint64_t{0}, UINT64_MAX}) {
    MemoryPlan plan = MemoryPlan::ForBudget(0);
    plan.spilled_join.chunk = 1;
    plan.mapped_input = mapped_input;
    const ScopedMemoryPlan scoped(plan);
    for (const CaseFile& c : cases) {
      SCOPED_TRACE(c.input.string() + (mapped_input == 0 ? " in pieces" : ""));
      const Status s = RunJoin(c.input.string(), out, FileSystem::Default());
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(ReadBytes(out), ReadBytes(c.expected));
    }
  }
}

// Tables that each fit the budget, but no two together, are each held in
// a phase of their own, the result so far written to one file between two
// phases; none is joined by way of partitions. Regression: each table after
// the first was joined by way of partitions, which wrote the growing result
// twice more per table.
TEST(FoldTest, TablesThatFitOnlyOneAtATimeAreJoinedInPhases) {
  constexpr size_t kRows = 60;
  constexpr int kTables = 4;
  std::string input = "JOIN(T0,T1,T2,T3)\n--\n";
  for (int t = 0; t < kTables; ++t) {
    const std::string name = std::to_string(t);
    input += "T" + name + "(k int, a" + name + " int)\n";
    for (size_t r = 0; r < kRows; ++r) {
      input += std::to_string((r * (t + 7)) % (kRows / 3));
      input += ",";
      input += std::to_string(r);
      input += "\n";
    }
    input += "\n";
  }
  MemorySpillSpace unlimited;
  const std::string expected = FoldOutput(input, UINT64_MAX, &unlimited);
  EXPECT_EQ(unlimited.files_created(), 0u);
  MemorySpillSpace space;
  const uint64_t budget = 2 * (kHeldTableBytes + HeldRowsBytes(kRows, 2, 0));
  EXPECT_EQ(FoldOutput(input, budget, &space), expected);
  EXPECT_EQ(space.files_created(), size_t{kTables - 2});
}

// A mapped input whose tables fit the budget together is one phase held,
// though they do not fit what a phase of a fold in phases holds; a byte
// less and the fold runs in phases. Both give the reference's output.
TEST(FoldTest, TablesThatFitTheBudgetTogetherAreOnePhase) {
  std::string input = "JOIN(A,B,C)\n--\nA(k int)\n1\n2\n\n";
  input += "B(k int, v int)\n1,5\n2,6\n2,7\n\nC(v int, w text)\n5,x\n7,y\n";
  reference::PlainInput plain;
  ASSERT_TRUE(reference::ReadInput(input, &plain));
  const std::string expected =
      reference::Echo(input) + reference::TextForm(reference::Fold(plain));
  InputLayout layout;
  ASSERT_TRUE(ScanInput("in.txt", input, &layout).ok());
  const uint64_t all = HeldBytesOfFold(layout);
  ASSERT_GT(all, MemoryPlan::ForBudget(all).held);
  for (const uint64_t budget : {all, all - 1}) {
    SCOPED_TRACE(budget);
    MemorySpillSpace space;
    EXPECT_EQ(FoldOutput(input, budget, &space), expected);
    EXPECT_EQ(space.files_created() == 0, budget == all);
  }
}

// With room for every table, a fold of any length is one phase, whose
// result is written once. Regression: phases of at most 256 joins each
// wrote the result so far, which made a fold that widens with every table
// grow as the square of the tables.
TEST(FoldTest, LongFoldWithRoomIsOnePhase) {
  constexpr int kTables = 600;
  std::string input = "JOIN(T0";
  for (int t = 1; t < kTables; ++t) {
    input += ",T";
    input += std::to_string(t);
  }
  input += ")\n--\n";
  for (int t = 0; t < kTables; ++t) {
    const std::string name = std::to_string(t);
    input += "T" + name + "(k int, a" + name + " int)\n1," + name + "\n\n";
  }
  MemorySpillSpace unlimited;
  const std::string expected = FoldOutput(input, UINT64_MAX, &unlimited);
  MemorySpillSpace space;
  const uint64_t budget = 2 * kTables * (kHeldTableBytes + 1000);
  EXPECT_EQ(FoldOutput(input, budget, &space), expected);
  EXPECT_EQ(space.files_created(), 0u);
}

// A name listed again joins its blocks again: a block whose rows are
// distinct keeps the result as it is and may be passed over; one with rows
// listed twice doubles each row it matches, in every phase.
TEST(FoldTest, NameListedAgainGivesTheResultInMemory) {
  const std::string input =
      "JOIN(A,B,C,B,C,B)\n--\n"
      "A(k int)\n1\n2\n\n"
      "B(k int, v int)\n1,5\n2,6\n\n"
      "C(v int, w int)\n5,7\n5,7\n6,8\n\n"
      "B(k int, x int)\n1,9\n1,9\n2,3\n\n"
      "C(v int, w int)\n5,7\n6,8\n\n"
      "D(q int)\n1\n\n";
  FakeFileSystem files;
  files.inputs["in.txt"] = input;
  ASSERT_TRUE(RunJoin("in.txt", "out.txt", &files).ok());
  const std::string expected = files.outputs["out.txt"];
  // Each of the two rows of key 1 in B's second block and in C's first
  // doubles the row of key 1 each time it is joined: 32 copies.
  ASSERT_NE(expected.find("result(k int, v int, w int, x int)\n1,5,7,9\n"),
            std::string::npos);
  for (const uint64_t budget : {0, 3000, 6000, 20000}) {
    SCOPED_TRACE(budget);
    MemorySpillSpace space;
    EXPECT_EQ(FoldOutput(input, InPhases(budget), &space), expected);
  }
}

// A name of three blocks that fit only one at a time, listed `entries`
// times after S(k int), whose rows are 1 and 2; tables never joined make up
// the count of tables the query names.
std::string InputListingAgain(const char* block, int entries) {
  std::string text = "JOIN(S";
  for (int e = 0; e < entries; ++e) text += ",T";
  text += ")\n--\nS(k int)\n1\n2\n\n";
  for (int b = 0; b < 3; ++b) text += std::string(block) + "\n";
  for (int d = 3; d < entries; ++d) text += "D(q int)\n1\n\n";
  return text;
}

// Once joining every block of a name left rows out only, listing the name
// again is passed over while the result gains no attribute, though its
// blocks were let go; where joining them again adds an attribute (one of
// the same name and another type) or rows (rows alike), it is joined again.
// Regression: every entry joined every block again, in phases of their own,
// so that 16,000 entries over 16,000 blocks did not finish.
TEST(FoldTest, NameListedAgainAcrossPhasesIsPassedOverOnceItOnlyFilters) {
  struct Case {
    const char* block;
    size_t rows;
    size_t width;
    bool passed_over;
  };
  for (const Case& c : {Case{"T(k int)\n1\n", 1, 1, true},
                        Case{"T(k int, v int)\n1,5\n", 1, 2, true},
                        Case{"T(k text)\nx\n", 1, 1, false},
                        Case{"T(k int)\n1\n1\n", 2, 1, false}}) {
    SCOPED_TRACE(c.block);
    const uint64_t budget =
        2 * (kHeldTableBytes + HeldRowsBytes(c.rows, c.width, 0));
    size_t files[2];
    for (const int entries : {3, 6}) {
      const std::string input = InputListingAgain(c.block, entries);
      MemorySpillSpace unlimited;
      const std::string expected = FoldOutput(input, UINT64_MAX, &unlimited);
      MemorySpillSpace space;
      EXPECT_EQ(FoldOutput(input, budget, &space), expected);
      files[entries / 3 - 1] = space.files_created();
    }
    EXPECT_GT(files[0], 0u);
    EXPECT_EQ(files[1] == files[0], c.passed_over);
  }
}

// The text of a two-table input whose second table B(k, v) has `rows` rows.
std::string InputWithRows(size_t rows) {
  std::string text = "JOIN(A,B)\n--\nA(k int)\n1\n\nB(k int, v text)\n";
  for (size_t r = 0; r < rows; ++r) {
    text += std::to_string(r % 7);
    text += ",v\n";
  }
  return text;
}

// Regression: the estimate counted a copy in group order of every joined
// table, even of tables too small ever to be copied, so that a fold of such
// tables near the budget spilled when it fitted.
TEST(HeldBytesOfFoldTest, CountsACopyOnlyOfTablesLargeEnoughToBeCopied) {
  for (const size_t rows :
       {size_t{10}, (size_t{1} << 18) - 1, size_t{1} << 18}) {
    SCOPED_TRACE(rows);
    const std::string text = InputWithRows(rows);
    InputLayout layout;
    ASSERT_TRUE(ScanInput("in.txt", text, &layout).ok());
    const BlockLayout& b = layout.blocks[1];
    const uint64_t held = kHeldTableBytes + HeldRowsBytes(rows, 2, 0);
    const uint64_t copy =
        b.rows.size() + uint64_t{rows} * 2 * sizeof(PackedValue);
    EXPECT_EQ(HeldBytesOfFold(layout),
              GroupOrderCopy::MayCopy(rows) ? held + copy : held);
  }
  EXPECT_FALSE(GroupOrderCopy::MayCopy((size_t{1} << 18) - 1));
  EXPECT_TRUE(GroupOrderCopy::MayCopy(size_t{1} << 18));
}

}  // namespace
}  // namespace natjoin::internal
