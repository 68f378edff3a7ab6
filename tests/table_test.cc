// Unit tests of Table: building, mutators, errors, copies and moves.

#include "natjoin/table.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/plain_table.h"
#include "support/snap.h"
#include "support/table_fixtures.h"

namespace natjoin::internal {
namespace {

// Checks how Table behaves when built, changed, misused, copied, assigned and moved, mostly by
// comparing a snapshot from Snap with an expected PlainTable. The two table-driven tests build a
// fresh Table per case from a stored lambda: one compares the result, the other requires an
// exception and an unchanged table. The copy, assignment and move tests change or destroy one
// object and then look at the other. Column positions count from 1 and row indexes from 0.
// WithColumns takes expected values column by column, while ToTable takes them row by row.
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
         // Three types for two names: the surplus "text" is dropped and the table keeps int and
         // char. The opposite mismatch, fewer types than names, throws in the error cases.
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
         // The two old rows do not survive: all three new columns start empty, and only the name T
         // carries over.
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
         // Names and types are stored as given, with no trimming, case folding or uniqueness
         // check, so "a" may appear twice and an empty name or type is accepted.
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
         // Each row is spread over the columns, one value at the end of each, so the rows 1,x and
         // 2,y become the columns {1,2} and {x,y}.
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
         // An empty list is accepted as a no-op, although its length differs from the two columns.
         // A list holding one empty string counts as one value and is rejected in the error cases.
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
         // The explicit length 5 is needed: built from the literal alone, the string would end at
         // the embedded NUL and hold just "x".
         t.InsertRow({"", " 1 ", std::string("x\0y\r\n", 5)});
         // These two bytes are not valid UTF-8, so the case also shows that values are stored
         // without being decoded.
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
         // The position is the one the new column will have; columns from there on move one place
         // right, so A goes from 1 to 2 and B from 2 to 3.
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
         // One past the last column is the highest position accepted. With two columns that is 3,
         // and 4 throws in the error cases.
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
         // Without attributes, 1 is the only valid position: 0 and 2 both throw in the error
         // cases.
         t.InsertAttrib(1, "X", "text");
         return t;
       },
       PlainTable::WithColumns("T", {"X"}, {"text"}, {{}})},
      {"InsertAttribWithRowsNotFirstKeepsRowNum",
       [] {
         Table t = TwoByTwo();
         // The new column gets no values, not even empty strings to match the existing rows, so
         // the table is ragged until InsertColumn fills it.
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
         // The row count follows the first column. X is now first and empty, so the count drops
         // from 2 to 0 although A and B still hold their values.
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
         // Fills the column that the line above created. In the other order p and q would replace
         // the values of B, and X would then be added empty.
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
         // Despite its name, InsertColumn adds no column: it replaces the values at an existing
         // position and leaves name and type alone.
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
         // The length is not checked against the other columns. Three values beside the two of A
         // are accepted, and the row count stays 2.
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
         // The same length mismatch in the first column does change the row count, here from 2 to
         // 3, while B still holds two values.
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
         // Unlike InsertRow, an empty list has an effect here: it clears the column, and as this
         // is the first one the row count becomes 0.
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
         // The last existing column is the upper limit for InsertColumn, one lower than for
         // InsertAttrib. The first column stays empty, so the value z belongs to no counted row.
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
    // Without attributes there is no position 1 to ask for, and front() or back() on an empty list
    // would be undefined behavior.
    if (!c.want.names.empty()) {
      EXPECT_EQ(t.GetAName(1), c.want.names.front());
      EXPECT_EQ(t.GetAType(1), c.want.types.front());
      // Positions run from 1 to GetColNum() inclusive, so the column count itself is the position
      // of the last column.
      EXPECT_EQ(t.GetAName(t.GetColNum()), c.want.names.back());
      EXPECT_EQ(t.GetAType(t.GetColNum()), c.want.types.back());
    }
  }
}

// GetRow throws as soon as one column lacks a value at the index and never fills in a blank. The
// text form differs: it writes an empty field for a value missing in a later column.
TEST(TableTest, GetRowOfRaggedTableNeedsEveryColumn) {
  Table t = TwoByTwo();
  t.InsertColumn(2, {"u", "v", "w"});
  EXPECT_EQ(t.GetRow(1), (StringList{"2", "v"}));
  EXPECT_THROW(t.GetRow(2), std::out_of_range);  // A holds only 2 values
  // X goes between A and B. The row count still comes from A and stays 2, yet now not even row 0
  // can be read.
  t.InsertAttrib(2, "X", "text");
  EXPECT_EQ(t.GetRowNum(), 2);
  EXPECT_THROW(t.GetRow(0), std::out_of_range);  // X holds none
}

struct ErrorCase {
  std::string label;
  std::function<Table()> build;
  std::function<void(Table&)> call;
  // EXPECT_THROW needs its exception type at compile time, so a case stores this tag and the loop
  // picks the matching assertion. The two standard exceptions do not derive from each other, so
  // neither check accepts the other error.
  enum Kind { kOutOfRange, kInvalidArgument } kind;
};

// Bad positions and row indexes must give out_of_range, and lists of the wrong length
// invalid_argument.
TEST(TableTest, OutOfRangeAndInvalidArguments) {
  const auto two = [] { return TwoByTwo(); };
  const auto none = [] { return Table("E"); };
  // X has no values while the row count is 2, so row 0 is within the count but still incomplete.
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
         // Position 3 is where InsertAttrib would append to two columns; InsertColumn rejects it
         // because no column exists there yet.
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
         // Row length must match exactly: surplus values are refused, not dropped as surplus types
         // are in SetAttribs.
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
    // Taken before the call so that the comparison after it proves that a throwing call leaves
    // name, attributes and values as they were.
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

  // First direction: growing the copy must not reach the source.
  copy.InsertRow({"3", "z"});
  EXPECT_EQ(Snap(source), original);
  EXPECT_EQ(copy.GetRow(2), (StringList{"3", "z"}));

  // Second direction: both tables have now grown from the same two rows, and each must show only
  // its own third value, 3 in the copy and 4 in the source.
  source.InsertRow({"4", "w"});
  EXPECT_EQ(copy.GetRowNum(), 3);
  EXPECT_EQ(copy.GetColumn(1), (StringList{"1", "2", "3"}));
  EXPECT_EQ(source.GetColumn(1), (StringList{"1", "2", "4"}));

  Table copy2(source);
  copy2.InsertColumn(1, {"9"});
  // N takes position 2, so B moves to 3, where its values are read further down.
  copy2.InsertAttrib(2, "N", "new");
  EXPECT_EQ(source.GetColumn(1), (StringList{"1", "2", "4"}));
  EXPECT_EQ(source.GetANames(), (StringList{"A", "B"}));
  // Drops the columns copy2 was made from; copy2 must still hold x, y, w, the values at the time
  // of copying.
  source.SetAttribs({"Z"}, {"zz"});
  EXPECT_EQ(copy2.GetANames(), (StringList{"A", "N", "B"}));
  EXPECT_EQ(copy2.GetColumn(3), (StringList{"x", "y", "w"}));
}

TEST(TableTest, CopyOutlivesSource) {
  auto source = std::make_unique<Table>(TwoByTwo());
  const Table copy(*source);
  // Destroys the source before the copy is read, so a copy that merely pointed into it would be
  // left dangling.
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
  // Braces are needed: with parentheses around Table() this line would declare a function instead
  // of a variable.
  const Table unnamed_copy{Table()};
  EXPECT_EQ(Snap(unnamed_copy), (PlainTable::WithColumns("", {}, {}, {})));
}

TEST(TableTest, AssignmentReplacesEverything) {
  const Table source = ToTable({"S", {"k"}, {"int"}, {{"7"}, {"8"}, {"9"}}});
  // The target is wider but shorter than the source, 3 columns by 2 rows against 1 by 3, so any
  // column or value left over would show in the snapshot.
  Table target = ToTable({"T",
                          {"a", "b", "c"},
                          {"x", "y", "z"},
                          {{"1", "2", "3"}, {"4", "5", "6"}}});
  Table& returned = (target = source);
  // Compares addresses because assignment must return the target itself, not an equal copy.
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
  // Refilled so that the next assignment has something to clear. Its source is a const named
  // object, whereas the first assignment took a temporary.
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
  // Assigning through a reference keeps compilers from warning about an obvious self-assignment.
  Table& alias = t;
  Table& returned = (t = alias);
  EXPECT_EQ(&returned, &t);
  EXPECT_EQ(Snap(t), before);

  // Without attributes, the name is all that a careless self-assignment could lose.
  Table empty("E");
  Table& empty_alias = empty;
  empty = empty_alias;
  EXPECT_EQ(Snap(empty), (PlainTable::WithColumns("E", {}, {}, {})));
}

TEST(TableTest, MoveConstructionAndAssignment) {
  Table source = TwoByTwo();
  // Must be taken before the move, which leaves the source empty.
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
  // The old contents of the target must give way to the moved ones, and the table moved from must
  // end up empty here too, as after move construction.
  Table& returned = (target = std::move(moved));
  EXPECT_EQ(&returned, &target);
  EXPECT_EQ(Snap(target), want);
  EXPECT_EQ(moved.GetName(), "");   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.GetColNum(), 0);  // NOLINT(bugprone-use-after-move)

  Table& alias = target;
  // Standard containers may lose their contents when moved onto themselves; Table must keep them.
  target = std::move(alias);
  EXPECT_EQ(Snap(target), want) << "self-move changed the table";
}

}  // namespace
}  // namespace natjoin::internal
