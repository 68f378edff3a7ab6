// Unit tests of the table text form, operator<<.

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <ios>
#include <sstream>
#include <string>
#include <vector>

#include "natjoin/table.h"
#include "support/plain_table.h"
#include "support/quote.h"
#include "support/snap.h"
#include "support/table_fixtures.h"

namespace natjoin::internal {
namespace {

// Pins down the text that operator<< writes for a Table: a header of the table name and its
// attributes in parentheses, then one line of comma-separated values per row. The case table
// compares the output for regular, empty and ragged tables and checks that writing leaves the
// table unchanged. The other tests look at the stream: chaining, field width and a stream that has
// already failed.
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
         // With a single column there is no comma, so an empty value becomes an empty line.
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
         // Separators stay even when the parts are empty: the first attribute shrinks to the space
         // between name and type, and "b" keeps its trailing space.
         return ToTable({"", {"", "b"}, {"", ""}, {{"1", "2"}}});
       },
       "( , b )\n1,2\n"},
      {"BytesVerbatim",
       [] {
         // Nothing is quoted or escaped, so quotes, carriage returns and non-UTF-8 bytes go out as
         // stored.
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
         // Leaves column b one value for two rows. The second row keeps both commas around the
         // missing value, giving 2,,q.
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
         // The first column sets the number of lines: it now has one value, so y in column b is
         // not written.
         t.InsertColumn(1, {"9"});
         return t;
       },
       "T(a t, b t)\n9,x\n"},
      {"RaggedFirstColumnEmpty",
       [] {
         Table t =
             ToTable({"T", {"a", "b"}, {"t", "t"}, {{"1", "x"}, {"2", "y"}}});
         // An empty first column means no row lines at all, although a and b still hold values.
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
  // Each table ends its own text with a newline, so B starts on a new line without a separator.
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
    // Width 30 exceeds both texts, 25 characters for TwoByTwo and 4 for E, so any padding would
    // show up as asterisks.
    out << std::setfill('*') << std::setw(30) << t;
    EXPECT_EQ(out.width(), 0);
    EXPECT_EQ(out.fill(), '*');
    // A width still pending would pad this short string.
    out << "end";
    EXPECT_EQ(Quote(out.str()), Quote(want.str() + "end"));
  }
}

TEST(TableTextFormTest, FailedStreamDropsWrites) {
  std::ostringstream out;
  // Set before writing, so the table must add no text and still return the stream.
  out.setstate(std::ios::badbit);
  const Table t = TwoByTwo();
  std::ostream& returned = out << t;
  EXPECT_EQ(&returned, &out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace natjoin::internal
