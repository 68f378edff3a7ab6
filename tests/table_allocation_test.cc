// Unit tests of Table under failing allocations: copies and mutators that
// fail part-way, and destruction, which must release everything. Every
// allocation through the global operator new of this binary is counted, and
// the next-but-N one can be made to fail.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "natjoin/table.h"
#include "support/counting_new.h"
#include "support/plain_table.h"
#include "support/snap.h"
#include "support/table_fixtures.h"
#include "table/table_access.h"
#include "table/value_list.h"

namespace natjoin::internal {
namespace {

class TableAllocationTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!kCountsAllocations) {
      GTEST_SKIP() << "ThreadSanitizer replaces operator new; allocations "
                      "are not counted";
    }
  }
};

TEST_F(TableAllocationTest, DestructionReleasesEverything) {
  const long long live = g_live_allocations;
  {
    Table t = ToTable({"T",
                       {"a", "b", "c"},
                       {"int", "char", "text"},
                       {{"1", "x", "p"}, {"2", "y", "q"}, {"3", "z", "r"}}});
    t.InsertAttrib(2, "n", "new");
    t.InsertColumn(2, {"m", "n", "o"});
    Table copy(t);
    Table assigned;
    assigned = copy;
    t.SetAttribs({"only"}, {"one"});
  }
  EXPECT_EQ(g_live_allocations.load(), live);
  { Table empty("a name long enough to be allocated on the heap, surely"); }
  EXPECT_EQ(g_live_allocations.load(), live);
}

// Runs `op` with the n-th allocation failing, for n = 0, 1, ... until it
// completes; calls `check(threw)` after each run.
void ForEachFailingAllocation(const std::function<void()>& op,
                              const std::function<void(bool, int)>& check) {
  int failures = 0;
  for (int n = 0; n < 100000; ++n) {
    bool threw = false;
    g_fail_countdown = n;
    try {
      op();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_fail_countdown = -1;
    check(threw, n);
    if (!threw) break;
    ++failures;
  }
  EXPECT_GT(failures, 0) << "no allocation was made";
}

TEST_F(TableAllocationTest, FailedCopyAssignmentLeavesTargetUnchanged) {
  const Table source = ToTable({"S",
                                {"a", "b", "c"},
                                {"int", "char", "text"},
                                {{"1", "x", "p"}, {"2", "y", "q"}}});
  const PlainTable source_want = Snap(source);
  Table target = ToTable({"T", {"k"}, {"int"}, {{"7"}, {"8"}}});
  const PlainTable target_want = Snap(target);
  long long live = 0;
  ForEachFailingAllocation(
      [&] {
        live = g_live_allocations;
        target = source;
      },
      [&](bool threw, int n) {
        const long long now = g_live_allocations;  // before the trace's own
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        EXPECT_EQ(Snap(source), source_want);
        if (threw) {
          EXPECT_EQ(now, live) << "the partial copy leaked";
          EXPECT_EQ(Snap(target), target_want);
        } else {
          EXPECT_EQ(Snap(target), source_want);
        }
      });
}

TEST_F(TableAllocationTest, FailedCopyConstructionReleasesPartialCopy) {
  const Table source = ToTable({"S",
                                {"a", "b", "c"},
                                {"int", "char", "text"},
                                {{"1", "x", "p"}, {"2", "y", "q"}}});
  const PlainTable source_want = Snap(source);
  long long live = 0;
  ForEachFailingAllocation(
      [&] {
        live = g_live_allocations;
        const Table copy(source);
        if (Snap(copy) != source_want) ADD_FAILURE() << "bad copy";
      },
      [&](bool threw, int n) {
        const long long now = g_live_allocations;  // before the trace's own
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        if (threw) {
          EXPECT_EQ(now, live) << "the partial copy leaked";
        }
        EXPECT_EQ(Snap(source), source_want);
      });
}

struct MutatorCase {
  std::string label;
  std::function<void(Table&)> change;
};

// A mutator that fails part-way leaves the table exactly as it was, whichever
// allocation fails. InsertRow used to append value by value, so a failure
// after the first column left columns of different lengths.
TEST_F(TableAllocationTest, FailedMutatorLeavesTableUnchanged) {
  const std::string long_value(70000, 'v');
  const Table source = ToTable({"S",
                                {"a", "b", "c"},
                                {"int", "char", "text"},
                                {{"1", "x", "p"}, {"2", "y", long_value}}});
  const Table other = ToTable({"O", {"k"}, {"int"}, {{"7"}}});
  const std::vector<MutatorCase> cases = {
      {"InsertRowLeftColumnsOfDifferentLengths",
       [&](Table& t) {
         t.InsertRow({"3", "z", long_value + "q"});
       }},
      {"SetAttribs",
       [](Table& t) {
         t.SetAttribs({"n", "m"}, {"t", "u"});
       }},
      {"InsertAttrib", [](Table& t) { t.InsertAttrib(2, "n", "new"); }},
      {"InsertColumn",
       [&](Table& t) {
         t.InsertColumn(3, {"u", "v", long_value});
       }},
      // Drops the long value, most of the table's bytes: the table copies
      // what is left into storage of its own.
      {"InsertColumnThatCopiesTheValues",
       [](Table& t) {
         t.InsertColumn(3, {"u", "v"});
       }},
      {"SetColumns",
       [](Table& t) {
         internal::TableAccess::SetColumns(
             &t, {{"n", "t", ValueList(StringList{"1", "2"})},
                  {"m", "u", ValueList(StringList{"3"})}});
       }},
      {"CopyAssignment", [&](Table& t) { t = other; }},
  };
  for (const MutatorCase& c : cases) {
    SCOPED_TRACE(c.label);
    Table want_table(source);
    c.change(want_table);
    const PlainTable want = Snap(want_table);
    Table t(source);
    const PlainTable before = Snap(t);
    ForEachFailingAllocation(
        [&] { c.change(t); },
        [&](bool threw, int n) {
          SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
          EXPECT_EQ(Snap(t), threw ? before : want);
          CheckRows(t, threw ? before : want);
        });
  }
}

}  // namespace
}  // namespace natjoin::internal
