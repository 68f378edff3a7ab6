// Unit tests of Table and its text form operator<<.

#include "natjoin/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/plain_table.h"
#include "support/snap.h"
#include "table/table_access.h"
#include "table/value_list.h"

// Allocation accounting for the whole test binary: every allocation through
// the global operator new is counted, and the next-but-N one can be made to
// fail with std::bad_alloc. Used to test copies that fail part-way and that
// destruction releases everything. ThreadSanitizer's runtime defines the
// global operator new itself, so under it the replacement is left out and
// the TableAllocationTest cases are not run.
namespace {

// Atomic because some tests allocate in several threads at once.
std::atomic<long long> g_fail_countdown = -1;  // allocations before a failure
std::atomic<long long> g_live_allocations = 0;

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NATJOIN_TSAN 1
#endif
#endif

#ifndef NATJOIN_TSAN
void* operator new(std::size_t size) {
  if (g_fail_countdown == 0) {
    g_fail_countdown = -1;
    throw std::bad_alloc();
  }
  if (g_fail_countdown > 0) --g_fail_countdown;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++g_live_allocations;
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --g_live_allocations;
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif  // NATJOIN_TSAN

namespace natjoin {
namespace {

// Checks GetRowNum and GetRow against the columns of `want`.
void CheckRows(const Table& t, const PlainTable& want) {
  EXPECT_EQ(t.GetRowNum(), static_cast<int>(want.RowCount()));
  if (want.columns.empty()) {
    EXPECT_EQ(t.GetRow(0), StringList());
    EXPECT_EQ(t.GetRow(7), StringList());
    return;
  }
  if (!want.Rectangular()) return;  // GetRow has no full rows
  const std::vector<StringList> rows = want.Rows();
  for (size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(t.GetRow(static_cast<int>(k)), rows[k]) << "row " << k;
  }
  EXPECT_THROW(t.GetRow(static_cast<int>(rows.size())), std::out_of_range);
}

// The table A int, B char named T with the rows (1, x) and (2, y).
Table TwoByTwo() {
  return ToTable({"T", {"A", "B"}, {"int", "char"}, {{"1", "x"}, {"2", "y"}}});
}

struct BuildCase {
  std::string label;
  std::function<Table()> build;
  PlainTable want;
};

TEST(TableTest, BuildAndMutate) {
  const std::vector<BuildCase> cases = {
      {"DefaultConstructor", [] { return Table(); },
       PlainTable::WithColumns("", {}, {}, {})},
      {"NamedConstructor", [] { return Table("Emp"); },
       PlainTable::WithColumns("Emp", {}, {}, {})},
      {"NameKeptVerbatim",
       [] { return Table(" a B\r\xC3\xA9"); },
       PlainTable::WithColumns(" a B\r\xC3\xA9", {}, {}, {})},
      {"SetAttribsExtraTypesIgnored",
       [] {
         Table t("T");
         t.SetAttribs({"A", "B"}, {"int", "char", "text"});
         return t;
       },
       PlainTable::WithColumns("T", {"A", "B"}, {"int", "char"}, {{}, {}})},
      {"SetAttribsOnUnnamedTable",
       [] {
         Table t;
         t.SetAttribs({"a"}, {"int"});
         return t;
       },
       PlainTable::WithColumns("", {"a"}, {"int"}, {{}})},
      {"SetAttribsResetsRowsAndKeepsName",
       [] {
         Table t = TwoByTwo();
         t.SetAttribs({"X", "Y", "Z"}, {"t1", "t2", "t3"});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"X", "Y", "Z"},
                               {"t1", "t2", "t3"},
                               {{}, {}, {}})},
      {"SetAttribsKeepsBytesAndDuplicateNames",
       [] {
         Table t("T");
         t.SetAttribs({"a", "a", " A", ""}, {"int", "INT", "long int", ""});
         return t;
       },
       PlainTable::WithColumns("T",
        {"a", "a", " A", ""},
        {"int", "INT", "long int", ""},
        {{}, {}, {}, {}})},
      {"InsertRowTwice",
       [] {
         Table t("T");
         t.SetAttribs({"A", "B"}, {"int", "char", "text"});
         t.InsertRow({"1", "x"});
         t.InsertRow({"2", "y"});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B"},
                               {"int", "char"},
                               {{"1", "2"}, {"x", "y"}})},
      {"InsertRowEmptyListChangesNothing",
       [] {
         Table t = TwoByTwo();
         t.InsertRow({});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B"},
                               {"int", "char"},
                               {{"1", "2"}, {"x", "y"}})},
      {"InsertRowEmptyListWithoutAttributes",
       [] {
         Table t("T");
         t.InsertRow({});
         return t;
       },
       PlainTable::WithColumns("T", {}, {}, {})},
      {"InsertRowKeepsBytes",
       [] {
         Table t("T");
         t.SetAttribs({"a", "b", "c"}, {"t", "t", "t"});
         t.InsertRow({"", " 1 ", std::string("x\0y\r\n", 5)});
         t.InsertRow({"\xFF\x80", "", ""});
         return t;
       },
       PlainTable::WithColumns("T",
        {"a", "b", "c"},
        {"t", "t", "t"},
        {{"", "\xFF\x80"}, {" 1 ", ""}, {std::string("x\0y\r\n", 5), ""}})},
      {"InsertAttribAtOne",
       [] {
         Table t = ToTable({"T", {"A", "B"}, {"int", "char"}});
         t.InsertAttrib(1, "X", "text");
         return t;
       },
       PlainTable::WithColumns("T",
                               {"X", "A", "B"},
                               {"text", "int", "char"},
                               {{}, {}, {}})},
      {"InsertAttribInTheMiddle",
       [] {
         Table t = ToTable({"T", {"A", "B"}, {"int", "char"}});
         t.InsertAttrib(2, "X", "text");
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "X", "B"},
                               {"int", "text", "char"},
                               {{}, {}, {}})},
      {"InsertAttribAtTheEnd",
       [] {
         Table t = ToTable({"T", {"A", "B"}, {"int", "char"}});
         t.InsertAttrib(3, "X", "text");
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B", "X"},
                               {"int", "char", "text"},
                               {{}, {}, {}})},
      {"InsertAttribOnTableWithoutAttributes",
       [] {
         Table t("T");
         t.InsertAttrib(1, "X", "text");
         return t;
       },
       PlainTable::WithColumns("T", {"X"}, {"text"}, {{}})},
      {"InsertAttribWithRowsNotFirstKeepsRowNum",
       [] {
         Table t = TwoByTwo();
         t.InsertAttrib(2, "X", "text");
         return t;
       },
       // GetRowNum stays 2: CheckRows reads it off the first column.
       PlainTable::WithColumns("T",
        {"A", "X", "B"},
        {"int", "text", "char"},
        {{"1", "2"}, {}, {"x", "y"}})},
      {"InsertAttribWithRowsAtEnd",
       [] {
         Table t = TwoByTwo();
         t.InsertAttrib(3, "X", "text");
         return t;
       },
       PlainTable::WithColumns("T",
        {"A", "B", "X"},
        {"int", "char", "text"},
        {{"1", "2"}, {"x", "y"}, {}})},
      {"InsertAttribWithRowsFirstMakesRowNumZero",
       [] {
         Table t = TwoByTwo();
         t.InsertAttrib(1, "X", "text");
         return t;
       },
       PlainTable::WithColumns("T",
        {"X", "A", "B"},
        {"text", "int", "char"},
        {{}, {"1", "2"}, {"x", "y"}})},
      {"InsertAttribThenInsertColumnIsWellFormedAgain",
       [] {
         Table t = TwoByTwo();
         t.InsertAttrib(2, "X", "text");
         t.InsertColumn(2, {"p", "q"});
         return t;
       },
       PlainTable::WithColumns("T",
        {"A", "X", "B"},
        {"int", "text", "char"},
        {{"1", "2"}, {"p", "q"}, {"x", "y"}})},
      {"InsertColumnReplacesValuesOnly",
       [] {
         Table t = TwoByTwo();
         t.InsertColumn(2, {"u", "v"});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B"},
                               {"int", "char"},
                               {{"1", "2"}, {"u", "v"}})},
      {"InsertColumnOtherLengthNotFirstKeepsRowNum",
       [] {
         Table t = TwoByTwo();
         t.InsertColumn(2, {"u", "v", "w"});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B"},
                               {"int", "char"},
                               {{"1", "2"}, {"u", "v", "w"}})},
      {"InsertColumnOtherLengthFirstChangesRowNum",
       [] {
         Table t = TwoByTwo();
         t.InsertColumn(1, {"7", "8", "9"});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B"},
                               {"int", "char"},
                               {{"7", "8", "9"}, {"x", "y"}})},
      {"InsertColumnEmptyList",
       [] {
         Table t = TwoByTwo();
         t.InsertColumn(1, {});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B"},
                               {"int", "char"},
                               {{}, {"x", "y"}})},
      {"InsertColumnAtLastPosition",
       [] {
         Table t = ToTable({"T", {"A", "B", "C"}, {"a", "b", "c"}});
         t.InsertColumn(3, {"z"});
         return t;
       },
       PlainTable::WithColumns("T",
                               {"A", "B", "C"},
                               {"a", "b", "c"},
                               {{}, {}, {"z"}})},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Table t = c.build();
    EXPECT_EQ(Snap(t), c.want);
    CheckRows(t, c.want);
    if (!c.want.names.empty()) {
      EXPECT_EQ(t.GetAName(1), c.want.names.front());
      EXPECT_EQ(t.GetAType(1), c.want.types.front());
      EXPECT_EQ(t.GetAName(t.GetColNum()), c.want.names.back());
      EXPECT_EQ(t.GetAType(t.GetColNum()), c.want.types.back());
    }
  }
}

TEST(TableTest, GetRowOfRaggedTableNeedsEveryColumn) {
  Table t = TwoByTwo();
  t.InsertColumn(2, {"u", "v", "w"});
  EXPECT_EQ(t.GetRow(1), (StringList{"2", "v"}));
  EXPECT_THROW(t.GetRow(2), std::out_of_range);  // A holds only 2 values
  t.InsertAttrib(2, "X", "text");
  EXPECT_EQ(t.GetRowNum(), 2);
  EXPECT_THROW(t.GetRow(0), std::out_of_range);  // X holds none
}

struct ErrorCase {
  std::string label;
  std::function<Table()> build;
  std::function<void(Table&)> call;
  enum Kind { kOutOfRange, kInvalidArgument } kind;
};

TEST(TableTest, OutOfRangeAndInvalidArguments) {
  const auto two = [] { return TwoByTwo(); };
  const auto none = [] { return Table("E"); };
  const auto ragged = [] {
    Table t = TwoByTwo();
    t.InsertAttrib(3, "X", "text");
    return t;
  };
  using K = ErrorCase::Kind;
  const std::vector<ErrorCase> cases = {
      {"GetColumn0", two, [](Table& t) { t.GetColumn(0); }, K::kOutOfRange},
      {"GetColumnPastEnd", two, [](Table& t) { t.GetColumn(3); },
       K::kOutOfRange},
      {"GetColumnNegative", two, [](Table& t) { t.GetColumn(-1); },
       K::kOutOfRange},
      {"GetColumnIntMin", two, [](Table& t) { t.GetColumn(INT_MIN); },
       K::kOutOfRange},
      {"GetColumnIntMax", two, [](Table& t) { t.GetColumn(INT_MAX); },
       K::kOutOfRange},
      {"GetColumnWithoutAttributes", none, [](Table& t) { t.GetColumn(1); },
       K::kOutOfRange},
      {"GetAName0", two, [](Table& t) { t.GetAName(0); }, K::kOutOfRange},
      {"GetANamePastEnd", two, [](Table& t) { t.GetAName(3); }, K::kOutOfRange},
      {"GetANameWithoutAttributes", none, [](Table& t) { t.GetAName(1); },
       K::kOutOfRange},
      {"GetAType0", two, [](Table& t) { t.GetAType(0); }, K::kOutOfRange},
      {"GetATypePastEnd", two, [](Table& t) { t.GetAType(3); }, K::kOutOfRange},
      {"GetATypeNegative", two, [](Table& t) { t.GetAType(-5); },
       K::kOutOfRange},
      {"InsertColumn0", two,
       [](Table& t) {
         t.InsertColumn(0, {"a", "b"});
       },
       K::kOutOfRange},
      {"InsertColumnPastEnd", two,
       [](Table& t) {
         t.InsertColumn(3, {"a", "b"});
       },
       K::kOutOfRange},
      {"InsertColumnWithoutAttributes", none,
       [](Table& t) { t.InsertColumn(1, {}); }, K::kOutOfRange},
      {"InsertAttrib0", two, [](Table& t) { t.InsertAttrib(0, "X", "t"); },
       K::kOutOfRange},
      {"InsertAttribNegative", two,
       [](Table& t) { t.InsertAttrib(-1, "X", "t"); }, K::kOutOfRange},
      {"InsertAttribTwoPastEnd", two,
       [](Table& t) { t.InsertAttrib(4, "X", "t"); }, K::kOutOfRange},
      {"InsertAttribIntMax", two,
       [](Table& t) { t.InsertAttrib(INT_MAX, "X", "t"); }, K::kOutOfRange},
      {"InsertAttrib2WithoutAttributes", none,
       [](Table& t) { t.InsertAttrib(2, "X", "t"); }, K::kOutOfRange},
      {"InsertAttrib0WithoutAttributes", none,
       [](Table& t) { t.InsertAttrib(0, "X", "t"); }, K::kOutOfRange},
      {"GetRowNegative", two, [](Table& t) { t.GetRow(-1); }, K::kOutOfRange},
      {"GetRowPastEnd", two, [](Table& t) { t.GetRow(2); }, K::kOutOfRange},
      {"GetRowIntMax", two, [](Table& t) { t.GetRow(INT_MAX); },
       K::kOutOfRange},
      {"GetRowNegativeWithoutAttributes", none, [](Table& t) { t.GetRow(-1); },
       K::kOutOfRange},
      {"GetRowMissingInLaterColumn", ragged, [](Table& t) { t.GetRow(0); },
       K::kOutOfRange},
      {"SetAttribsNoNames", two, [](Table& t) { t.SetAttribs({}, {}); },
       K::kInvalidArgument},
      {"SetAttribsNoNamesButTypes", two,
       [](Table& t) { t.SetAttribs({}, {"int"}); }, K::kInvalidArgument},
      {"SetAttribsNoTypes", two, [](Table& t) { t.SetAttribs({"a"}, {}); },
       K::kInvalidArgument},
      {"SetAttribsFewerTypesThanNames", two,
       [](Table& t) {
         t.SetAttribs({"a", "b"}, {"int"});
       },
       K::kInvalidArgument},
      {"SetAttribsNoNamesWithoutAttributes", none,
       [](Table& t) { t.SetAttribs({}, {}); }, K::kInvalidArgument},
      {"InsertRowTooFewValues", two, [](Table& t) { t.InsertRow({"1"}); },
       K::kInvalidArgument},
      {"InsertRowTooManyValues", two,
       [](Table& t) {
         t.InsertRow({"1", "x", "z"});
       },
       K::kInvalidArgument},
      {"InsertRowWithoutAttributes", none, [](Table& t) { t.InsertRow({"1"}); },
       K::kInvalidArgument},
      {"InsertRowEmptyValueListIsNotEmpty", two,
       [](Table& t) { t.InsertRow({""}); }, K::kInvalidArgument},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    Table t = c.build();
    const PlainTable before = Snap(t);
    if (c.kind == ErrorCase::kOutOfRange) {
      EXPECT_THROW(c.call(t), std::out_of_range);
    } else {
      EXPECT_THROW(c.call(t), std::invalid_argument);
    }
    EXPECT_EQ(Snap(t), before) << "a rejected call changed the table";
  }
}

TEST(TableTest, CopyIsDeepAndIndependentBothWays) {
  Table source = TwoByTwo();
  Table copy(source);
  const PlainTable original = Snap(source);
  EXPECT_EQ(Snap(copy), original);

  copy.InsertRow({"3", "z"});
  EXPECT_EQ(Snap(source), original);
  EXPECT_EQ(copy.GetRow(2), (StringList{"3", "z"}));

  source.InsertRow({"4", "w"});
  EXPECT_EQ(copy.GetRowNum(), 3);
  EXPECT_EQ(copy.GetColumn(1), (StringList{"1", "2", "3"}));
  EXPECT_EQ(source.GetColumn(1), (StringList{"1", "2", "4"}));

  Table copy2(source);
  copy2.InsertColumn(1, {"9"});
  copy2.InsertAttrib(2, "N", "new");
  EXPECT_EQ(source.GetColumn(1), (StringList{"1", "2", "4"}));
  EXPECT_EQ(source.GetANames(), (StringList{"A", "B"}));
  source.SetAttribs({"Z"}, {"zz"});
  EXPECT_EQ(copy2.GetANames(), (StringList{"A", "N", "B"}));
  EXPECT_EQ(copy2.GetColumn(3), (StringList{"x", "y", "w"}));
}

TEST(TableTest, CopyOutlivesSource) {
  auto source = std::make_unique<Table>(TwoByTwo());
  const Table copy(*source);
  source.reset();
  EXPECT_EQ(Snap(copy),
            (PlainTable::WithColumns("T", {"A", "B"}, {"int", "char"},
                                     {{"1", "2"}, {"x", "y"}})));
}

TEST(TableTest, CopyOfTableWithoutAttributesCarriesName) {
  const Table source("Empty");
  const Table copy(source);
  EXPECT_EQ(Snap(copy), (PlainTable::WithColumns("Empty", {}, {}, {})));
  EXPECT_EQ(copy.GetRowNum(), 0);
  const Table unnamed_copy{Table()};
  EXPECT_EQ(Snap(unnamed_copy), (PlainTable::WithColumns("", {}, {}, {})));
}

TEST(TableTest, AssignmentReplacesEverything) {
  const Table source = ToTable({"S", {"k"}, {"int"}, {{"7"}, {"8"}, {"9"}}});
  Table target = ToTable({"T",
                          {"a", "b", "c"},
                          {"x", "y", "z"},
                          {{"1", "2", "3"}, {"4", "5", "6"}}});
  Table& returned = (target = source);
  EXPECT_EQ(&returned, &target);
  EXPECT_EQ(Snap(target), Snap(source));
  EXPECT_EQ(Snap(target),
            (PlainTable::WithColumns("S", {"k"}, {"int"}, {{"7", "8", "9"}})));

  target.InsertRow({"10"});
  EXPECT_EQ(source.GetRowNum(), 3);
}

TEST(TableTest, AssignmentFromTableWithoutAttributes) {
  Table target = TwoByTwo();
  target = Table("Empty");
  EXPECT_EQ(Snap(target), (PlainTable::WithColumns("Empty", {}, {}, {})));
  const Table unnamed;
  target = TwoByTwo();
  target = unnamed;
  EXPECT_EQ(Snap(target), (PlainTable::WithColumns("", {}, {}, {})));
  EXPECT_EQ(target.GetRowNum(), 0);
}

TEST(TableTest, AssignmentToTableWithoutAttributes) {
  Table target;
  const Table source = TwoByTwo();
  target = source;
  EXPECT_EQ(Snap(target), Snap(source));
}

TEST(TableTest, SelfAssignmentIsANoOp) {
  Table t = TwoByTwo();
  const PlainTable before = Snap(t);
  Table& alias = t;
  Table& returned = (t = alias);
  EXPECT_EQ(&returned, &t);
  EXPECT_EQ(Snap(t), before);

  Table empty("E");
  Table& empty_alias = empty;
  empty = empty_alias;
  EXPECT_EQ(Snap(empty), (PlainTable::WithColumns("E", {}, {}, {})));
}

TEST(TableTest, MoveConstructionAndAssignment) {
  Table source = TwoByTwo();
  const PlainTable want = Snap(source);
  Table moved(std::move(source));
  EXPECT_EQ(Snap(moved), want);
  // A moved-from table is as Table() makes it.
  EXPECT_EQ(source.GetName(), "");   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.GetColNum(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.GetRowNum(), 0);  // NOLINT(bugprone-use-after-move)

  // A moved-from table is usable again.
  source = ToTable({"R", {"r"}, {"t"}, {{"v"}}});
  EXPECT_EQ(Snap(source),
            (PlainTable::WithColumns("R", {"r"}, {"t"}, {{"v"}})));

  Table target = ToTable({"Old", {"o"}, {"t"}, {{"1"}}});
  Table& returned = (target = std::move(moved));
  EXPECT_EQ(&returned, &target);
  EXPECT_EQ(Snap(target), want);
  EXPECT_EQ(moved.GetName(), "");   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.GetColNum(), 0);  // NOLINT(bugprone-use-after-move)

  Table& alias = target;
  target = std::move(alias);
  EXPECT_EQ(Snap(target), want) << "self-move changed the table";
}

TEST(TableAllocationTest, DestructionReleasesEverything) {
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

TEST(TableAllocationTest, FailedCopyAssignmentLeavesTargetUnchanged) {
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

TEST(TableAllocationTest, FailedCopyConstructionReleasesPartialCopy) {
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
TEST(TableAllocationTest, FailedMutatorLeavesTableUnchanged) {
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

// --- Threads ---

// Copies of one table share its bytes but nothing they change: each copy is
// made and changed in a thread of its own while the source is read in a
// third, and the copies made before the threads start are changed too.
TEST(TableThreadTest, CopiesChangeConcurrently) {
  const Table source = TwoByTwo();
  const PlainTable source_want = Snap(source);
  std::vector<Table> made_before = {source, source};
  std::vector<Table> made_inside(2);
  const auto change = [&source](int id, Table& before, Table& inside) {
    const std::string tag = "t" + std::to_string(id);
    for (int i = 0; i < 200; ++i) before.InsertRow({std::to_string(i), tag});
    before.InsertAttrib(2, tag, "text");
    inside = source;
    inside.InsertRow({"3", tag});
    inside.InsertColumn(2, {tag, tag, tag});
    Table reset(source);
    reset.SetAttribs({tag}, {"int"});
    reset.InsertRow({tag});
    inside = inside + reset;
  };
  std::thread first(change, 0, std::ref(made_before[0]),
                    std::ref(made_inside[0]));
  std::thread second(change, 1, std::ref(made_before[1]),
                     std::ref(made_inside[1]));
  std::ostringstream text;
  for (int i = 0; i < 20; ++i) text << source;
  first.join();
  second.join();

  EXPECT_EQ(Snap(source), source_want);
  for (int id = 0; id < 2; ++id) {
    SCOPED_TRACE("thread " + std::to_string(id));
    const std::string tag = "t" + std::to_string(id);
    const Table& before = made_before[id];
    EXPECT_EQ(before.GetANames(), (StringList{"A", tag, "B"}));
    ASSERT_EQ(before.GetRowNum(), 202);
    EXPECT_EQ(before.GetColumn(1)[201], "199");
    EXPECT_EQ(before.GetColumn(3)[201], tag);
    EXPECT_EQ(Snap(made_inside[id]),
              (PlainTable::WithColumns(
                  "result", {"A", "B", tag}, {"int", "char", "int"},
                  {{"1", "2", "3"}, {tag, tag, tag}, {tag, tag, tag}})));
  }
}

// --- Text form ---

struct TextCase {
  std::string label;
  std::function<Table()> build;
  std::string want;
};

TEST(TableTextFormTest, Cases) {
  const std::vector<TextCase> cases = {
      {"TwoAttributesTwoRows",
       [] {
         return ToTable({"result",
                         {"Id", "Name"},
                         {"int", "text"},
                         {{"1", "Anna"}, {"2", "Bert"}}});
       },
       "result(Id int, Name text)\n1,Anna\n2,Bert\n"},
      {"SingleAttribute",
       [] {
         return ToTable({"T", {"a"}, {"int"}, {{"1"}, {"2"}}});
       },
       "T(a int)\n1\n2\n"},
      {"SingleAttributeEmptyValue",
       [] {
         return ToTable({"T", {"a"}, {"int"}, {{""}, {"x"}}});
       },
       "T(a int)\n\nx\n"},
      {"NoRows",
       [] {
         return ToTable({"T", {"a", "b"}, {"int", "char"}});
       },
       "T(a int, b char)\n"},
      {"EmptyValues",
       [] {
         return ToTable(
             {"T", {"a", "b", "c"}, {"t", "t", "t"}, {{"", "x", ""}}});
       },
       "T(a t, b t, c t)\n,x,\n"},
      {"AllValuesEmpty",
       [] {
         return ToTable({"T", {"a", "b"}, {"t", "t"}, {{"", ""}}});
       },
       "T(a t, b t)\n,\n"},
      {"EmptyNameTypeAndTableName",
       [] {
         return ToTable({"", {"", "b"}, {"", ""}, {{"1", "2"}}});
       },
       "( , b )\n1,2\n"},
      {"BytesVerbatim",
       [] {
         return ToTable({" R\r",
                         {"a b", "\xC3\xA9"},
                         {"long int", "t\t"},
                         {{" 1 ", "x\ry"}, {"\xFF", "\"q\""}}});
       },
       " R\r(a b long int, \xC3\xA9 t\t)\n 1 ,x\ry\n\xFF,\"q\"\n"},
      {"WithoutAttributes", [] { return Table("T"); }, "T()\n"},
      {"WithoutAttributesUnnamed", [] { return Table(); }, "()\n"},
      {"RaggedLaterColumnShorter",
       [] {
         Table t = ToTable({"T",
                            {"a", "b", "c"},
                            {"t", "t", "t"},
                            {{"1", "x", "p"}, {"2", "y", "q"}}});
         t.InsertColumn(2, {"x"});
         return t;
       },
       "T(a t, b t, c t)\n1,x,p\n2,,q\n"},
      {"RaggedLastColumnEmpty",
       [] {
         Table t =
             ToTable({"T", {"a", "b"}, {"t", "t"}, {{"1", "x"}, {"2", "y"}}});
         t.InsertAttrib(3, "c", "t");
         return t;
       },
       "T(a t, b t, c t)\n1,x,\n2,y,\n"},
      {"RaggedFirstColumnShorter",
       [] {
         Table t =
             ToTable({"T", {"a", "b"}, {"t", "t"}, {{"1", "x"}, {"2", "y"}}});
         t.InsertColumn(1, {"9"});
         return t;
       },
       "T(a t, b t)\n9,x\n"},
      {"RaggedFirstColumnEmpty",
       [] {
         Table t =
             ToTable({"T", {"a", "b"}, {"t", "t"}, {{"1", "x"}, {"2", "y"}}});
         t.InsertAttrib(1, "n", "new");
         return t;
       },
       "T(n new, a t, b t)\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Table t = c.build();
    const PlainTable before = Snap(t);
    std::ostringstream out;
    std::ostream& returned = out << t;
    EXPECT_EQ(&returned, &out);
    EXPECT_EQ(Quote(out.str()), Quote(c.want));
    EXPECT_EQ(Snap(t), before) << "the writer changed the table";
  }
}

TEST(TableTextFormTest, ChainsAndAppendsAtPosition) {
  std::ostringstream out;
  out << "x:" << Table("A") << ToTable({"B", {"b"}, {"int"}, {{"1"}}}) << "end";
  EXPECT_EQ(out.str(), "x:A()\nB(b int)\n1\nend");
}

// A field width set before a table is used up by it, as by a standard
// inserter, but pads nothing: neither the table nor what follows.
TEST(TableTextFormTest, SetwBeforeTableNeitherPadsItNorWhatFollows) {
  for (const Table& t : {TwoByTwo(), Table("E")}) {
    SCOPED_TRACE(t.GetName());
    std::ostringstream want;
    want << t;
    std::ostringstream out;
    out << std::setfill('*') << std::setw(30) << t;
    EXPECT_EQ(out.width(), 0);
    EXPECT_EQ(out.fill(), '*');
    out << "end";
    EXPECT_EQ(Quote(out.str()), Quote(want.str() + "end"));
  }
}

TEST(TableTextFormTest, FailedStreamDropsWrites) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  const Table t = TwoByTwo();
  std::ostream& returned = out << t;
  EXPECT_EQ(&returned, &out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace natjoin
