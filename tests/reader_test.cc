// Unit tests of the input reader: ScanAttributes, SplitJoinList and
// ParseInput.

#include "input/reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/scan.h"
#include "natjoin/table.h"
#include "support/inputs.h"
#include "support/parse_input.h"
#include "support/quote.h"
#include "support/snap.h"
#include "table/value_list.h"

namespace natjoin::internal {
namespace {

// --- ScanAttributes ---

struct ScanCase {
  // The line between a header's parentheses. A space ends a name and a comma ends a type, the last
  // type being what is left at the end. One space right after a comma is skipped. So "a int , b
  // char" gives the names "a", "int" and "b", and the comma that directly follows a space ends an
  // empty type, leaving the types "" and "char".
  std::string text;
  // Names and types are separate lists because their lengths may differ: "a long int" has two
  // names and one type, and an empty text has no name but still one empty type. ParseInput turns
  // such a mismatch into an error; the scan itself reports none.
  StringList names;
  StringList types;
};

TEST(ScanAttributesTest, WorkedResults) {
  const std::vector<ScanCase> cases = {
      {"a int, b char", {"a", "b"}, {"int", "char"}},
      {"a int,b char", {"a", "b"}, {"int", "char"}},
      {"a int, b char, c int", {"a", "b", "c"}, {"int", "char", "int"}},
      {"a  int", {"a", ""}, {"int"}},
      {"a long int", {"a", "long"}, {"int"}},
      {"a int , b char", {"a", "int", "b"}, {"", "char"}},
      {"a int,  b char", {"a", "", "b"}, {"int", "char"}},
      {"a, b char", {"b"}, {"a", "char"}},
      {" a int", {"", "a"}, {"int"}},
      {"", {}, {""}},
      // Beyond the worked results: tabs and parentheses are ordinary bytes,
      // and a comma at either end gives an empty type.
      {"a\tint, b (x)", {"b"}, {"a\tint", "(x)"}},
      {"a int,", {"a"}, {"int", ""}},
      {",a int", {"a"}, {"", "int"}},
      {" ", {""}, {""}},
      {"a int)", {"a"}, {"int)"}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    std::vector<std::string_view> names;
    std::vector<std::string_view> types;
    ScanAttributes(c.text, &names, &types);
    // The scan yields views into c.text, so they are copied into strings to compare them with the
    // wanted lists.
    EXPECT_EQ(StringList(names.begin(), names.end()), c.names);
    EXPECT_EQ(StringList(types.begin(), types.end()), c.types);
  }
}

// --- BlockRowSource ---

// Regression: the rows of a block are split again when they are read, and
// a row that had lost its commas since the text was checked (a file
// rewritten meanwhile) made a value run past the end of the row.
TEST(BlockRowSourceTest, RowWithFewerValuesThanCheckedEndsInEmptyValues) {
  // ParseInput refuses a text whose row has too few values, so the block is filled in by hand to
  // bring such rows to the splitter.
  BlockLayout block;
  block.name = "A";
  block.attribute_count = 3;
  block.rows = "1,2,3\nxyz\n4,5\n";
  block.row_count = 3;
  BlockRowSource rows(block);
  // Next writes one view per attribute through the pointer it gets, so the array must hold at
  // least attribute_count elements.
  std::vector<std::string_view> values(3);
  std::vector<StringList> read;
  // The same array is passed to each call, so a row's values are copied out before the next row
  // overwrites them.
  while (rows.Next(values.data()))
    read.emplace_back(values.begin(), values.end());
  EXPECT_EQ(read, (std::vector<StringList>{
                      {"1", "2", "3"}, {"xyz", "", ""}, {"4", "5", ""}}));
}

// The values of each line of `rows`, split plainly: the line without its
// line end, split at its first `width` - 1 commas, and empty values after
// the last when it has fewer commas.
std::vector<StringList> PlainSplit(std::string_view rows, size_t width) {
  // The expected result for the test below, found one comma at a time so that it shares no
  // block-wise splitting with BlockRowSource.
  std::vector<StringList> split;
  for (size_t pos = 0; pos < rows.size();) {
    // TakeLine moves pos past the line and its line end, which is what brings the loop to its end.
    std::string_view line = TakeLine(rows, &pos);
    StringList values;
    // Runs one time fewer than there are attributes, so with a width of 1 the line stays whole,
    // commas included.
    for (size_t i = 0; i + 1 < width; ++i) {
      const size_t comma = line.find(',');
      values.emplace_back(line.substr(0, comma));
      // Without a comma the whole line has just been taken as a value, and emptying it makes the
      // remaining values empty. Adding 1 to npos would wrap to 0 and give the same text again for
      // the next value.
      line.remove_prefix(comma == std::string_view::npos ? line.size()
                                                         : comma + 1);
    }
    // The last value takes the rest of the line with any further commas: "1,2,3" at width 2 gives
    // "1" and "2,3".
    values.emplace_back(line);
    split.push_back(std::move(values));
  }
  return split;
}

// Rows are split 16 bytes at a time: lines and values ending at every place
// of a block, CR LF and LF line ends, a CR inside a value, more commas than
// the table has attributes and fewer, a last line without a line end. The
// rows end where the readable memory ends, so a read past them faults.
TEST(BlockRowSourceTest, SplitsRowsAsTheirLinesSplitPlainly) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Four pages: the rows go at the end of the first three, and the fourth is made inaccessible to
  // catch reads beyond them.
  void* memory = ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  char* const readable_end = static_cast<char*>(memory) + 3 * page;
  ASSERT_EQ(::mprotect(readable_end, page, PROT_NONE), 0);
  const char* const pieces[] = {"a", "bcdefghijklmnopqrstu", "", "x\ry", "7"};
  // Each width is run with both line ends; the mapping is reused, and each pass writes its rows
  // over those of the pass before.
  for (size_t width = 1; width <= 4; ++width) {
    for (const char* eol : {"\n", "\r\n"}) {
      std::string rows;
      for (size_t r = 0; r < 60; ++r) {
        // Gives 1 to 6 values, and any six rows in a row have each count once, since 7r steps by 1
        // modulo 6. At width 2, row 0 has 3 values, row 4 has 1 and row 5 has 2, so too many, too
        // few and the right number all occur.
        const size_t values = 1 + (r * 7 + width) % 6;  // fewer, more, equal
        for (size_t v = 0; v < values; ++v) {
          if (v > 0) rows += ',';
          // Pieces are cut to between 1 and 19 bytes depending on the row, which shifts where
          // commas and line ends fall. A cut can also leave a carriage return last: at width 1,
          // row 1 is "bc,,x\r", and with an LF line end it then ends in CR LF, whose CR belongs to
          // the line end.
          rows += std::string(pieces[(r + v) % 5]).substr(0, 1 + r % 19);
        }
        // The last row gets no line end, so its final value ends at the very last readable byte.
        if (r + 1 < 60) rows += eol;
      }
      // eol[1] is the terminating zero of "\n" but the line feed of "\r\n", which tells the two
      // apart.
      SCOPED_TRACE(testing::Message()
                   << width << " attributes, " << (eol[1] ? "CR LF" : "LF"));
      // Checked before copying, since longer rows would put begin in front of the mapping. A row
      // has at most 6 values of 19 bytes, 5 commas and 2 bytes of line end, so 60 rows need no
      // more than 7,260 bytes.
      ASSERT_LE(rows.size(), 3 * page);
      // Aligned to the end, not the start, of the readable pages: the byte after the last row is
      // the first protected one.
      char* const begin = readable_end - rows.size();
      std::copy(rows.begin(), rows.end(), begin);
      BlockLayout block;
      block.attribute_count = width;
      block.rows = std::string_view(begin, rows.size());
      BlockRowSource source(block);
      std::vector<std::string_view> values(width);
      std::vector<StringList> read;
      while (source.Next(values.data())) {
        read.emplace_back(values.begin(), values.end());
      }
      EXPECT_EQ(read, PlainSplit(rows, width));
    }
  }
  ::munmap(memory, 4 * page);
}

// --- SplitJoinList ---

TEST(SplitJoinListTest, Cases) {
  // The first five characters and the last one are dropped, and what lies between is split at
  // commas with spaces kept. There is one entry more than there are commas, so even an empty
  // middle gives one empty entry. "JOIN(A,)" leaves "A,", which gives "A" and "".
  const std::vector<std::pair<std::string, StringList>> cases = {
      {"JOIN(A,B)", {"A", "B"}},
      {"JOIN(Emp)", {"Emp"}},
      {"JOIN(A, B)", {"A", " B"}},
      {"JOIN( A , B )", {" A ", " B "}},
      {"JOIN(", {""}},   // 5 characters
      {"JOIN()", {""}},  // 6 characters
      {"JOIN(A", {""}},  // the last character is skipped whatever it is
      {"JOIN(AB", {"A"}},
      {"JOIN(,A)", {"", "A"}},
      {"JOIN(A,)", {"A", ""}},
      {"JOIN(A,,B)", {"A", "", "B"}},
      {"JOIN(,)", {"", ""}},
      {"JOIN(A,B))", {"A", "B)"}},
      {"xy,z(A,B]", {"A", "B"}},  // the first five are never examined
      {"JOIN(a\tb,\xC3\xA9)", {"a\tb", "\xC3\xA9"}},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(Quote(line));
    const std::vector<std::string_view> entries = SplitJoinList(line);
    EXPECT_EQ(StringList(entries.begin(), entries.end()), want);
  }
}

// --- ParseInput ---

// What ParseInput gives, with the tables as plain lists.
struct Parsed {
  // On failure only the status is looked at by the tests here; the other fields are compared after
  // it has been found ok.
  Status status;
  StringList join_list;
  StringList names;
  std::vector<PlainTable> tables;
  // Index in tables of the first one whose name equals the first entry of the join list, byte for
  // byte.
  size_t start = 0;
};

// Parses a copy of `text` held by an arena that only the tables keep alive
// once this returns.
Parsed Parse(std::string_view text, const std::string& path = "in.txt") {
  auto arena = std::make_shared<ByteArena>();
  // Parsing works on the stored copy, as the tables refer to the arena's bytes and not to the
  // caller's text.
  const std::string_view stored = arena->Store(text);
  ParsedInput input;
  Parsed p;
  p.status = ParseInput(path, stored, std::move(arena), &input);
  p.join_list = input.join_list;
  p.names = input.names;
  // Each table is turned into plain lists while input still holds it, so the comparisons need
  // neither the arena nor the tables.
  for (const Table& t : input.tables) p.tables.push_back(Snap(t));
  p.start = input.start;
  return p;
}

// One accepted text and all that parsing it must give. The text is written with LF line ends
// unless carriage returns are the point of the case.
struct ParseCase {
  std::string label;
  std::string text;
  StringList join_list;
  std::vector<PlainTable> tables;  // their names are the name list
  size_t start;
};

// This and kDept are the two tables of kEmpDeptInput, in the order of their blocks.
const PlainTable kEmp = {"Emp",
                         {"dept", "name"},
                         {"int", "text"},
                         {{"1", "ann"}, {"2", "bob"}, {"3", "cid"}}};
const PlainTable kDept = {"Dept",
                          {"dept", "title"},
                          {"int", "text"},
                          {{"1", "Sales"}, {"2", "Research"}}};

TEST(ParseInputTest, Cases) {
  const PlainTable a1 = {"A", {"a"}, {"int"}, {{"1"}}};
  const PlainTable b2 = {"B", {"b"}, {"int"}, {{"2"}}};
  // Blocks are counted by the join list, not chosen by it: "JOIN(A,B)" reads the first two blocks,
  // here C and A, and leaves B unread, so the start is 1. In a header, the attributes lie between
  // the first '(' and the line's last character, which is dropped whatever it is: "A(a int" gives
  // the type "in", and a space after the ')' gives "char)".
  const std::vector<ParseCase> cases = {
      {"Example", kEmpDeptInput, {"Emp", "Dept"}, {kEmp, kDept}, 0},
      {"LastLineWithoutLineFeed", "JOIN(A)\n--\nA(a int)\n1", {"A"}, {a1}, 0},
      {"EmptyLineAfterLastBlock",
       "JOIN(A)\n--\nA(a int)\n1\n\n",
       {"A"},
       {a1},
       0},
      {"LinesAfterTheLastBlockAreNotRead",
       "JOIN(A)\n--\nA(a int)\n1\n\nnot a header\n1,2,3\n\n\n",
       {"A"},
       {a1},
       0},
      {"SecondLineDroppedEvenWhenAHeader",
       "JOIN(A)\nB(b int)\nA(a int)\n1\n",
       {"A"},
       {a1},
       0},
      {"BlocksCountedByJoinList",
       "JOIN(A,B)\n--\nC(c int)\n3\n\nA(a int)\n1\n\nB(b int)\n2\n",
       {"A", "B"},
       {{"C", {"c"}, {"int"}, {{"3"}}}, a1},
       1},
      {"NameTwiceReadsOneBlockMore",
       "JOIN(A,A)\n--\nA(a int)\n1\n\nB(b int)\n2\n\nC(c int)\n",
       {"A", "A"},
       {a1, b2},
       0},
      {"StartingTableIsFirstExactMatch",
       "JOIN(A,A)\n--\nA(a int)\n1\n\nA(x text)\ny\n",
       {"A", "A"},
       {a1, {"A", {"x"}, {"text"}, {{"y"}}}},
       0},
      {"StartingTableNotFirstBlock",
       "JOIN(B,A)\n--\nA(a int)\n1\n\nB(b int)\n2\n",
       {"B", "A"},
       {a1, b2},
       1},
      {"StartingTableSkipsOtherCase",
       "JOIN(a,A)\n--\nA(a int)\n1\n\na(b int)\n2\n",
       {"a", "A"},
       {a1, {"a", {"b"}, {"int"}, {{"2"}}}},
       1},
      {"SpaceAfterCommaInJoinList",
       "JOIN(A, B)\n--\nA(a int)\n1\n\n B(b int)\n2\n",
       {"A", " B"},
       {a1, {" B", {"b"}, {"int"}, {{"2"}}}},
       0},
      {"QueryOfFiveCharacters",
       "JOIN(\n--\n(a int)\n1\n",
       {""},
       {{"", {"a"}, {"int"}, {{"1"}}}},
       0},
      {"QueryOfSixCharacters",
       "JOIN()\n--\n(a int)\n1\n",
       {""},
       {{"", {"a"}, {"int"}, {{"1"}}}},
       0},
      {"CommaAtEndReadsAnEmptyNamedBlock",
       "JOIN(A,)\n--\nA(a int)\n1\n\n(e int)\n",
       {"A", ""},
       {a1, {"", {"e"}, {"int"}, {}}},
       0},
      {"HeaderNameIsBeforeTheFirstParen",
       "JOIN(A)\n--\nA(b(c int)\n1\n",
       {"A"},
       {{"A", {"b(c"}, {"int"}, {{"1"}}}},
       0},
      {"HeaderNameWithSpaces",
       "JOIN( T x )\n--\n T x (a int)\n1\n",
       {" T x "},
       {{" T x ", {"a"}, {"int"}, {{"1"}}}},
       0},
      {"TrailingCharacterAfterParenJoinsLastType",
       "JOIN(A)\n--\nA(a int, b char) \n1,x\n",
       {"A"},
       {{"A", {"a", "b"}, {"int", "char)"}, {{"1", "x"}}}},
       0},
      {"HeaderWithoutClosingParen",
       "JOIN(A)\n--\nA(a int\n1\n",
       {"A"},
       {{"A", {"a"}, {"in"}, {{"1"}}}},
       0},
      {"HeaderCommaWithoutSpace",
       "JOIN(A)\n--\nA(a int,b char)\n1,x\n",
       {"A"},
       {{"A", {"a", "b"}, {"int", "char"}, {{"1", "x"}}}},
       0},
      {"HeaderWithoutRows",
       "JOIN(A,B)\n--\nA(a int)\n\nB(b int)\n2\n",
       {"A", "B"},
       {{"A", {"a"}, {"int"}, {}}, b2},
       0},
      {"ExtraTypeIgnored",
       "JOIN(A)\n--\nA(a, b int, c)\n1\n",
       {"A"},
       {{"A", {"b"}, {"a"}, {{"1"}}}},
       0},
      {"RowValuesKeepSpacesAndEmpties",
       "JOIN(A)\n--\nA(a t, b t, c t)\n1, x ,\n,,\n  ,\t,\xC3\xA9\n",
       {"A"},
       {{"A",
         {"a", "b", "c"},
         {"t", "t", "t"},
         {{"1", " x ", ""}, {"", "", ""}, {"  ", "\t", "\xC3\xA9"}}}},
       0},
      {"RowOfSpacesIsARow",
       "JOIN(A)\n--\nA(a t)\n  \n1\n",
       {"A"},
       {{"A", {"a"}, {"t"}, {{"  "}, {"1"}}}},
       0},
      {"CarriageReturnInsideALineIsKept",
       "JOIN(A)\n--\nA(a t, b t)\n1\r,x\r\r\n\r\nB(b t)\n",
       {"A"},
       {{"A", {"a", "b"}, {"t", "t"}, {{"1\r", "x\r"}}}},
       0},
      {"CarriageReturnAtEndOfFileIsKept",
       "JOIN(A)\n--\nA(a t)\n1\r",
       {"A"},
       {{"A", {"a"}, {"t"}, {{"1\r"}}}},
       0},
      {"CarriageReturnEndsHeaderWithoutLineFeed",
       "JOIN(A)\n--\nA(a int)\r",
       {"A"},
       {{"A", {"a"}, {"int)"}, {}}},
       0},
      {"LoneCarriageReturnLineIsNotEmpty",
       "JOIN(A)\n--\nA(a t)\n1\n\r\r\n2\n",
       {"A"},
       {{"A", {"a"}, {"t"}, {{"1"}, {"\r"}, {"2"}}}},
       0},
  };
  for (const ParseCase& c : cases) {
    // A carriage return is removed only as part of CR LF: the line "\r\r\n" keeps one and so is a
    // row, not the empty line that ends a block. Cases about this run once as written, since
    // rewriting their line ends would change what they test.
    const bool has_cr = c.text.find('\r') != std::string::npos;
    for (const bool crlf : {false, true}) {
      if (crlf && has_cr) continue;
      SCOPED_TRACE(c.label + (crlf ? " with CR LF" : ""));
      const Parsed p = Parse(crlf ? WithCrLf(c.text) : c.text);
      ASSERT_TRUE(p.status.ok()) << p.status.message();
      EXPECT_EQ(p.join_list, c.join_list);
      // The name list follows the blocks, not the query: for "JOIN(B,A)" with block A first, it is
      // A, B.
      StringList names;
      for (const PlainTable& t : c.tables) names.push_back(t.name);
      EXPECT_EQ(p.names, names);
      EXPECT_EQ(p.tables, c.tables);
      EXPECT_EQ(p.start, c.start);
    }
  }
}

TEST(ParseInputTest, CrLfAndLfGiveTheSameTables) {
  const Parsed lf = Parse(kEmpDeptInput);
  const Parsed crlf = Parse(WithCrLf(kEmpDeptInput));
  // Both must succeed first, or two failed parses could compare equal and hide the failure.
  ASSERT_TRUE(lf.status.ok()) << lf.status.message();
  ASSERT_TRUE(crlf.status.ok()) << crlf.status.message();
  EXPECT_EQ(crlf.join_list, lf.join_list);
  EXPECT_EQ(crlf.names, lf.names);
  EXPECT_EQ(crlf.tables, lf.tables);
  EXPECT_EQ(crlf.start, lf.start);
  // Mixed line ends read alike too.
  const Parsed mixed = Parse(
      "JOIN(Emp,Dept)\r\n--\nEmp(dept int, name text)\r\n1,ann\n2,bob\r\n"
      "3,cid\n\r\nDept(dept int, title text)\n1,Sales\r\n2,Research");
  ASSERT_TRUE(mixed.status.ok()) << mixed.status.message();
  EXPECT_EQ(mixed.tables, lf.tables);
}

TEST(ParseInputTest, ReplacesPreviousContentOfOutput) {
  // Passed to ParseInput by copy rather than moved, because the second text is stored in the same
  // arena.
  auto arena = std::make_shared<ByteArena>();
  ParsedInput input;
  ASSERT_TRUE(
      ParseInput("in", arena->Store(kEmpDeptInput), arena, &input).ok());
  const std::string_view second = arena->Store("JOIN(A)\n--\nA(x t)\ny\n");
  // The first parse left two tables in input. Were the new one appended, the size checked below
  // would be 3 and not 1.
  ASSERT_TRUE(ParseInput("in", second, arena, &input).ok());
  EXPECT_EQ(input.join_list, StringList({"A"}));
  EXPECT_EQ(input.names, StringList({"A"}));
  ASSERT_EQ(input.tables.size(), 1u);
  EXPECT_EQ(Snap(input.tables[0]), (PlainTable{"A", {"x"}, {"t"}, {{"y"}}}));
  EXPECT_EQ(input.start, 0u);
}

TEST(ParseInputTest, LargeInput) {
  std::string text = "JOIN(A,B)\n--\nA(id int, v text)\n";
  std::vector<StringList> rows;
  const std::string big(100000, 'v');
  for (int i = 0; i < 5000; ++i) {
    std::string v = "v";
    v += std::to_string(i);
    if (i % 1000 == 0) v = big;
    // Rows 10, 11 and 12 get values of 65534, 65535 and 65536 bytes, on both sides of the largest
    // length that 16 bits can hold. Rows 0, 1000, 2000, 3000 and 4000 get the 100000-byte value.
    if (i >= 10 && i < 13) v = std::string(65534 + (i - 10), 'b');
    rows.push_back({std::to_string(i), v});
    text += rows.back()[0] + "," + rows.back()[1] + "\n";
  }
  // The last row of A has already ended its line, so the leading line feed makes the empty line
  // that closes the block. The join list names two tables, so B must follow.
  text += "\nB(id int)\n1\n";
  const Parsed p = Parse(text);
  ASSERT_TRUE(p.status.ok()) << p.status.message();
  ASSERT_EQ(p.tables.size(), 2u);
  // EXPECT_TRUE keeps a failure from printing the rows, which hold some 700 KB of values.
  EXPECT_TRUE(p.tables[0].Rows() == rows);
}

struct ErrorCase {
  std::string label;
  std::string text;
  // The whole message, made of the path, the line number counted from 1, and the text. The path is
  // Parse's default, "in.txt".
  std::string message;
};

TEST(ParseInputTest, Errors) {
  const std::vector<ErrorCase> cases = {
      {"EmptyFile", "",
       "in.txt:1: the query line is shorter than 5 characters"},
      {"QueryOfFour", "JOIN\n--\nA(a int)\n",
       "in.txt:1: the query line is shorter than 5 characters"},
      {"QueryOfFourWithCrLf", "JOIN\r\n--\r\n",
       "in.txt:1: the query line is shorter than 5 characters"},
      {"NoSecondLine", "JOIN(A)",
       "in.txt:2: the query names 1 table but the input holds 0"},
      {"NoTables", "JOIN(A)\n--\n",
       "in.txt:3: the query names 1 table but the input holds 0"},
      {"FewerBlocksThanEntries",
       "JOIN(A,B,C)\n--\nA(a int)\n1\n\nB(b int)\n2\n",
       "in.txt:8: the query names 3 tables but the input holds 2"},
      {"FewerBlocksThanEntriesEndingWithEmptyLine",
       "JOIN(A,B,C)\n--\nA(a int)\n1\n\nB(b int)\n2\n\n",
       "in.txt:9: the query names 3 tables but the input holds 2"},
      {"TrailingCommaWantsOneMoreBlock", "JOIN(A,)\n--\nA(a int)\n1\n",
       "in.txt:5: the query names 2 tables but the input holds 1"},
      {"HeaderWithoutParen", "JOIN(A)\n--\nA a int\n1\n",
       "in.txt:3: expected a table header line with '('"},
      {"LaterHeaderWithoutParen", "JOIN(A,B)\n--\nA(a int)\n1\n\nB\n",
       "in.txt:6: expected a table header line with '('"},
      {"HeaderWithOnlySpaces", "JOIN(A)\n--\n  \n",
       "in.txt:3: expected a table header line with '('"},
      {"EmptyThirdLine", "JOIN(A)\n--\n\nA(a int)\n",
       "in.txt:3: expected a table header line, found an empty line"},
      {"TwoEmptyLinesBetweenBlocks",
       "JOIN(A,B)\n--\nA(a int)\n1\n\n\nB(b int)\n2\n",
       "in.txt:6: expected a table header line, found an empty line"},
      {"TwoEmptyLinesBetweenBlocksWithCrLf",
       "JOIN(A,B)\r\n--\r\nA(a int)\r\n1\r\n\r\n\r\nB(b int)\r\n2\r\n",
       "in.txt:6: expected a table header line, found an empty line"},
      {"EmptyAttributeList", "JOIN(A)\n--\nA()\n",
       "in.txt:3: the table header has no attribute name"},
      {"ParenIsLastCharacter", "JOIN(A)\n--\nA(\n",
       "in.txt:3: the table header has no attribute name"},
      {"TypeOnly", "JOIN(A,B)\n--\nA(a int)\n\nB(int)\n",
       "in.txt:5: the table header has no attribute name"},
      {"TwoNamesOneType", "JOIN(A)\n--\nA(a long int)\n",
       "in.txt:3: the table header has 2 names but 1 type"},
      {"FiveNamesThreeTypes", "JOIN(A)\n--\nA(a int , b char , c x)\n",
       "in.txt:3: the table header has 5 names but 3 types"},
      {"RowWithTooManyValues", "JOIN(A)\n--\nA(a int, b char)\n1,x\n1,x,y\n",
       "in.txt:5: the row has 3 values but table \"A\" has 2 attributes"},
      {"RowWithTooFewValues", "JOIN(A)\n--\nA(a int, b char)\n1\n",
       "in.txt:4: the row has 1 value but table \"A\" has 2 attributes"},
      {"RowWithTwoValuesForOneAttribute", "JOIN(A)\n--\nA(a int)\n1,\n",
       "in.txt:4: the row has 2 values but table \"A\" has 1 attribute"},
      {"RowErrorInLaterBlock",
       "JOIN(A,B)\r\n--\r\nA(a int)\r\n1\r\n\r\n B(b int, c t)\r\n2\r\n",
       "in.txt:7: the row has 1 value but table \" B\" has 2 attributes"},
      {"NoTableOfFirstName", "JOIN(X)\n--\nA(a int)\n",
       "in.txt:1: no table named \"X\" among the tables read"},
      {"NamesDifferInCase", "JOIN(a)\n--\nA(a int)\n",
       "in.txt:1: no table named \"a\" among the tables read"},
      {"LeadingSpaceInFirstEntry", "JOIN( A,B)\n--\nA(a int)\n\nB(b int)\n",
       "in.txt:1: no table named \" A\" among the tables read"},
      {"FirstNameOnlyInABlockNotRead",
       "JOIN(B,A)\n--\nA(a int)\n\nC(c int)\n\nB(b int)\n",
       "in.txt:1: no table named \"B\" among the tables read"},
      {"EmptyFirstEntry", "JOIN()\n--\nA(a int)\n",
       "in.txt:1: no table named \"\" among the tables read"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed p = Parse(c.text);
    ASSERT_FALSE(p.status.ok());
    // Compared in full, so the line number and the singular or plural, as in "1 value" and "2
    // attributes", are checked too.
    EXPECT_EQ(p.status.message(), c.message);
  }
}

TEST(ParseInputTest, ErrorNamesThePathAsGiven) {
  // The parent directory and the space in the path must reach the message unchanged, neither
  // resolved nor quoted.
  const Parsed p = Parse("JOIN(A)\n--\nA a int\n", "../dir/my input.txt");
  EXPECT_EQ(p.status.message(),
            "../dir/my input.txt:3: expected a table header line with '('");
}

}  // namespace
}  // namespace natjoin::internal
