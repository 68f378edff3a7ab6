// Unit tests of the natural join operator+ and LowerCase.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "natjoin/table.h"
#include "support/colliding_keys.h"
#include "support/plain_table.h"
#include "support/quote.h"
#include "support/reference.h"
#include "support/snap.h"
#include "util/hash.h"

namespace natjoin::internal {
namespace {

// --- LowerCase ---

TEST(LowerCaseTest, Cases) {
  EXPECT_EQ(LowerCase("Ab_Z9"), "ab_z9");
  EXPECT_EQ(LowerCase(""), "");
  EXPECT_EQ(LowerCase("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(LowerCase("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
  EXPECT_EQ(LowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(LowerCase("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

TEST(LowerCaseTest, EveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string copy = all;
  const std::string lower = LowerCase(all);
  EXPECT_EQ(all, copy) << "the argument changed";
  ASSERT_EQ(lower.size(), 256u);
  for (int c = 0; c < 256; ++c) {
    const int want = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    EXPECT_EQ(static_cast<unsigned char>(lower[c]), want) << "byte " << c;
  }
}

// --- Edge cases, one table of operands and their exact product ---

struct JoinCase {
  std::string label;
  PlainTable left;
  PlainTable right;
  PlainTable want;  // its name is always "result"
};

const PlainTable kPeople = {
    "L",
    {"age", "id", "name"},
    {"int", "int", "text"},
    {{"30", "1", "ann"}, {"41", "2", "bob"}, {"25", "3", "cid"}}};
const PlainTable kCities = {"R",
                            {"City", "id"},
                            {"text", "int"},
                            {{"Oslo", "2"}, {"Rome", "1"}, {"Pisa", "2"}}};

TEST(JoinTest, EdgeCases) {
  const StringList joined_names = {"age", "City", "id", "name"};
  const StringList joined_types = {"int", "text", "int", "text"};
  const std::vector<JoinCase> cases = {
      {"OneCommonAttribute",
       kPeople,
       kCities,
       {"result",
        joined_names,
        joined_types,
        {{"30", "Rome", "1", "ann"},
         {"41", "Oslo", "2", "bob"},
         {"41", "Pisa", "2", "bob"}}}},
      {"CrossProductInLowerCasedOrder",
       {"L", {"age"}, {"int"}, {{"30"}, {"41"}}},
       {"R", {"City"}, {"text"}, {{"Oslo"}, {"Rome"}}},
       {"result",
        {"age", "City"},
        {"int", "text"},
        {{"30", "Oslo"}, {"30", "Rome"}, {"41", "Oslo"}, {"41", "Rome"}}}},
      {"EqualNameDifferentType",
       {"L", {"id"}, {"int"}, {{"1"}}},
       {"R", {"id"}, {"text"}, {{"x"}}},
       {"result", {"id", "id"}, {"int", "text"}, {{"1", "x"}}}},
      {"ValuesCompareExactly",
       {"L", {"id"}, {"int"}, {{"1"}}},
       {"R", {"id"}, {"int"}, {{"01"}}},
       {"result", {"id"}, {"int"}, {}}},
      {"TypesCompareExactly",
       {"L", {"id"}, {"int"}, {{"1"}, {"2"}}},
       {"R", {"id"}, {"INT"}, {{"1"}, {"3"}}},
       {"result",
        {"id", "id"},
        {"int", "INT"},
        {{"1", "1"}, {"1", "3"}, {"2", "1"}, {"2", "3"}}}},
      {"NoDuplicateRemoval",
       {"K", {"k"}, {"int"}, {{"7"}, {"7"}}},
       {"K", {"k"}, {"int"}, {{"7"}, {"7"}}},
       {"result", {"k"}, {"int"}, {{"7"}, {"7"}, {"7"}, {"7"}}}},
      {"LeftWithoutRows",
       {"L", {"a", "c"}, {"int", "int"}, {}},
       {"R", {"b", "c"}, {"int", "int"}, {{"1", "2"}}},
       {"result", {"a", "b", "c"}, {"int", "int", "int"}, {}}},
      {"RightWithoutRows",
       {"L", {"a", "c"}, {"int", "int"}, {{"1", "2"}}},
       {"R", {"b"}, {"int"}, {}},
       {"result", {"a", "b", "c"}, {"int", "int", "int"}, {}}},
      {"LeftWithoutAttributes",
       {"L", {}, {}, {}},
       {"R", {"b", "a"}, {"t", "u"}, {{"1", "2"}}},
       {"result", {"b", "a"}, {"t", "u"}, {}}},
      {"RightWithoutAttributes",
       {"L", {"b", "a"}, {"t", "u"}, {{"1", "2"}}},
       {"R", {}, {}, {}},
       {"result", {"b", "a"}, {"t", "u"}, {}}},
      {"OperandsOutOfLowerCasedOrder",
       {"L", {"b", "a"}, {"int", "int"}, {{"b1", "a1"}, {"b2", "a2"}}},
       {"R", {"a"}, {"int"}, {{"r1"}, {"r2"}}},
       {"result",
        {"a", "b", "a"},
        {"int", "int", "int"},
        {{"r1", "b1", "a1"},
         {"r2", "b1", "a1"},
         {"r1", "b2", "a2"},
         {"r2", "b2", "a2"}}}},
      {"ANameTwiceInOneOperand",
       {"L", {"a", "a"}, {"int", "int"}, {{"1", "x"}, {"2", "1"}, {"1", "y"}}},
       {"R", {"a"}, {"int"}, {{"1"}, {"x"}}},
       {"result", {"a", "a"}, {"int", "int"}, {{"1", "x"}, {"1", "y"}}}},
      {"OperandOrder",
       kCities,
       kPeople,
       {"result",
        joined_names,
        joined_types,
        {{"41", "Oslo", "2", "bob"},
         {"30", "Rome", "1", "ann"},
         {"41", "Pisa", "2", "bob"}}}},
      // Both operands without attributes: the product is a table named "result"
      // with no attributes and no rows.
      {"BothWithoutAttributes",
       {"L", {}, {}, {}},
       {"R", {}, {}, {}},
       {"result", {}, {}, {}}},
      {"BothWithoutAttributesUnnamed",
       {"", {}, {}, {}},
       {"", {}, {}, {}},
       {"result", {}, {}, {}}},
      {"BothWithoutRows",
       {"L", {"a"}, {"int"}, {}},
       {"R", {"a"}, {"int"}, {}},
       {"result", {"a"}, {"int"}, {}}},
      {"OrderIsByUnsignedBytes",
       {"L", {"\xC3\xA9"}, {"int"}, {{"1"}}},
       {"R", {"z"}, {"int"}, {{"2"}}},
       {"result", {"z", "\xC3\xA9"}, {"int", "int"}, {{"2", "1"}}}},
      {"ShorterNameSortsFirst",
       {"L", {"ab"}, {"t"}, {{"1"}}},
       {"R", {"a"}, {"t"}, {{"2"}}},
       {"result", {"a", "ab"}, {"t", "t"}, {{"2", "1"}}}},
      {"UnderscoreSortsAfterLowerCasedLetters",
       {"L", {"_x"}, {"t"}, {{"1"}}},
       {"R", {"B"}, {"t"}, {{"2"}}},
       // '_' is 0x5F, 'b' 0x62: the lower-cased B sorts after _x, although B
       // (0x42) sorts before it byte by byte.
       {"result", {"_x", "B"}, {"t", "t"}, {{"1", "2"}}}},
      {"SeveralCommonAttributesMustAllMatch",
       {"L",
        {"a", "b", "c"},
        {"t", "t", "t"},
        {{"1", "1", "l1"}, {"1", "2", "l2"}, {"2", "1", "l3"}}},
       {"R",
        {"a", "b", "d"},
        {"t", "t", "t"},
        {{"1", "1", "r1"},
         {"2", "2", "r2"},
         {"1", "2", "r3"},
         {"1", "1", "r4"}}},
       {"result",
        {"a", "b", "c", "d"},
        {"t", "t", "t", "t"},
        {{"1", "1", "l1", "r1"},
         {"1", "1", "l1", "r4"},
         {"1", "2", "l2", "r3"}}}},
      {"ManyToManyKeepsRowOrder",
       {"L", {"k", "l"}, {"t", "t"}, {{"1", "a"}, {"2", "b"}, {"1", "c"}}},
       {"R", {"k", "r"}, {"t", "t"}, {{"1", "p"}, {"1", "q"}, {"2", "r"}}},
       {"result",
        {"k", "l", "r"},
        {"t", "t", "t"},
        {{"1", "a", "p"},
         {"1", "a", "q"},
         {"2", "b", "r"},
         {"1", "c", "p"},
         {"1", "c", "q"}}}},
      {"CommonValueComparedWithBytesKept",
       {"L", {"k"}, {"t"}, {{""}, {" 1"}, {"1 "}, {"\xFF"}, {"Oslo"}}},
       {"R",
        {"k", "v"},
        {"t", "t"},
        {{"oslo", "a"}, {"\xFF", "b"}, {"", "c"}, {"1", "d"}, {"Oslo", "e"}}},
       {"result",
        {"k", "v"},
        {"t", "t"},
        {{"", "c"}, {"\xFF", "b"}, {"Oslo", "e"}}}},
      {"CommonAttributeWithOtherCaseIsNotCommon",
       // Names equal only lower-cased are distinct attributes.
       {"L", {"id"}, {"int"}, {{"1"}}},
       {"R", {"Id"}, {"int"}, {{"2"}}},
       {"result", {"Id", "id"}, {"int", "int"}, {{"2", "1"}}}},
      // Names equal only once lower-cased: the exact name that sorts first
      // (as unsigned bytes) is appended, and only its side advances.
      {"CaseOnly_RightSortsFirst",
       {"L", {"Id"}, {"int"}, {{"l1"}, {"l2"}}},
       {"R", {"ID"}, {"int"}, {{"r1"}}},
       {"result", {"ID", "Id"}, {"int", "int"}, {{"r1", "l1"}, {"r1", "l2"}}}},
      {"CaseOnly_LeftSortsFirst",
       {"L", {"ID"}, {"int"}, {{"l1"}}},
       {"R", {"id"}, {"int"}, {{"r1"}, {"r2"}}},
       {"result", {"ID", "id"}, {"int", "int"}, {{"l1", "r1"}, {"l1", "r2"}}}},
      {"CaseOnly_ThenACommonAttribute",
       {"L", {"ID", "x"}, {"int", "t"}, {{"1", "a"}, {"2", "b"}}},
       {"R", {"id", "x"}, {"int", "t"}, {{"3", "b"}, {"4", "a"}, {"5", "b"}}},
       {"result",
        {"ID", "id", "x"},
        {"int", "int", "t"},
        {{"1", "4", "a"}, {"2", "3", "b"}, {"2", "5", "b"}}}},
      {"CaseOnly_LeftAdvancesTwiceRightWaits",
       {"L", {"AB", "Ab"}, {"t", "t"}, {{"1", "2"}}},
       {"R", {"aB"}, {"t"}, {{"3"}}},
       // "AB" < "aB" < ... and "Ab" < "aB": both left names come first.
       {"result", {"AB", "Ab", "aB"}, {"t", "t", "t"}, {{"1", "2", "3"}}}},
      {"CaseOnly_DifferentTypes",
       {"L", {"a"}, {"int"}, {{"1"}}},
       {"R", {"A"}, {"text"}, {{"1"}}},
       {"result", {"A", "a"}, {"text", "int"}, {{"1", "1"}}}},
      {"CaseOnly_RightThenEqualNameOfAnotherType",
       {"L", {"x"}, {"int"}, {{"l"}}},
       {"R", {"X", "x"}, {"int", "text"}, {{"r1", "r2"}}},
       {"result",
        {"X", "x", "x"},
        {"int", "int", "text"},
        {{"r1", "l", "r2"}}}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Table left = ToTable(c.left);
    const Table right = ToTable(c.right);
    const Table product = left + right;
    EXPECT_EQ(Snap(product), c.want);
    EXPECT_EQ(Snap(left), c.left) << "the left operand changed";
    EXPECT_EQ(Snap(right), c.right) << "the right operand changed";
  }
}

TEST(JoinTest, JoinWithItselfIsTheSameObjectTwice) {
  const Table t =
      ToTable({"T", {"k", "v"}, {"int", "t"}, {{"1", "a"}, {"1", "b"}}});
  const Table product = t + t;
  EXPECT_EQ(Snap(product),
            (PlainTable{
                "result", {"k", "v"}, {"int", "t"}, {{"1", "a"}, {"1", "b"}}}));
}

TEST(JoinTest, ProductOutlivesItsOperands) {
  std::unique_ptr<Table> product;
  {
    auto left = std::make_unique<Table>(ToTable(kPeople));
    auto right = std::make_unique<Table>(ToTable(kCities));
    product = std::make_unique<Table>(*left + *right);
    left.reset();
    right.reset();
  }
  // A fold: the product is the left operand of the next join, and the
  // intermediate product dies before the final one is read.
  Table next = *product + ToTable({"S",
                                   {"name", "zz"},
                                   {"text", "t"},
                                   {{"bob", "1"}, {"ann", "2"}, {"bob", "3"}}});
  product.reset();
  const Table copy = next;
  next = Table("gone");
  EXPECT_EQ(Snap(copy), (PlainTable{"result",
                                    {"age", "City", "id", "name", "zz"},
                                    {"int", "text", "int", "text", "t"},
                                    {{"30", "Rome", "1", "ann", "2"},
                                     {"41", "Oslo", "2", "bob", "1"},
                                     {"41", "Oslo", "2", "bob", "3"},
                                     {"41", "Pisa", "2", "bob", "1"},
                                     {"41", "Pisa", "2", "bob", "3"}}}));
  std::ostringstream text;
  text << copy;
  EXPECT_EQ(text.str(),
            "result(age int, City text, id int, name text, zz t)\n"
            "30,Rome,1,ann,2\n41,Oslo,2,bob,1\n41,Oslo,2,bob,3\n"
            "41,Pisa,2,bob,1\n41,Pisa,2,bob,3\n");
}

// A right operand large enough for the join to read it from a copy in the
// order of its groups, whose keys each hold 300 rows: the product's values
// are the operands' own, not views of a copy gone with the join.
TEST(JoinTest, ProductOfLargeOperandWhoseKeysRepeatKeepsItsValues) {
  constexpr size_t kRightRows = 300000;
  constexpr size_t kKeys = 1000;
  PlainTable left{"A", {"id", "x"}, {"int", "text"}, {}};
  for (size_t r = 0; r < 200; ++r) {
    left.AddRow({std::to_string(r), Tagged('x', r)});
  }
  PlainTable right{"B", {"id", "y"}, {"int", "text"}, {}};
  for (size_t r = 0; r < kRightRows; ++r) {
    right.AddRow({std::to_string(r % kKeys), Tagged('y', r)});
  }
  const Table product = ToTable(left) + ToTable(right);
  PlainTable expected{"result", {"id", "x", "y"}, {"int", "text", "text"}, {}};
  for (size_t l = 0; l < 200; ++l) {
    for (size_t r = l; r < kRightRows; r += kKeys) {
      expected.AddRow({std::to_string(l), Tagged('x', l), Tagged('y', r)});
    }
  }
  EXPECT_EQ(Snap(product), expected);
}

TEST(JoinTest, ProductIsIndependentOfOperands) {
  Table left = ToTable(kPeople);
  const Table right = ToTable(kCities);
  Table product = left + right;
  left.InsertRow({"50", "1", "dan"});
  product.InsertRow({"1", "2", "3", "4"});
  EXPECT_EQ(left.GetRowNum(), 4);
  EXPECT_EQ(product.GetRowNum(), 4);
  EXPECT_EQ(product.GetRow(3), (StringList{"1", "2", "3", "4"}));
  EXPECT_EQ(product.GetRow(0), (StringList{"30", "Rome", "1", "ann"}));
}

// An operand whose columns differ in length is rejected.
TEST(JoinTest, RaggedOperandThrowsInvalidArgument) {
  const Table good = ToTable({"G", {"a", "z"}, {"t", "t"}, {{"1", "2"}}});
  Table later_short = ToTable({"S", {"a", "b"}, {"t", "t"}, {{"1", "2"}}});
  later_short.InsertAttrib(3, "c", "t");
  Table first_short = ToTable({"F", {"a", "b"}, {"t", "t"}, {{"1", "2"}}});
  first_short.InsertColumn(1, {});
  Table later_long = ToTable({"L", {"a", "b"}, {"t", "t"}, {{"1", "2"}}});
  later_long.InsertColumn(2, {"2", "3"});
  for (const Table* bad : {&later_short, &first_short, &later_long}) {
    SCOPED_TRACE(bad->GetName());
    EXPECT_THROW(good + *bad, std::invalid_argument);
    EXPECT_THROW(*bad + good, std::invalid_argument);
    EXPECT_THROW(*bad + Table("E"), std::invalid_argument);
    EXPECT_THROW(Table("E") + *bad, std::invalid_argument);
  }
}

// --- Property test: operator+ against a literal nested-loop join ---

// Builds small random operands that often share attributes and values.
class OperandGenerator {
 public:
  explicit OperandGenerator(uint32_t seed) : rng_(seed) {}

  int Uniform(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng_);
  }
  bool Chance(int percent) { return Uniform(100) < percent; }

  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Uniform(static_cast<int>(v.size())))];
  }

  PlainTable Operand(const std::string& name) {
    static const std::vector<std::string> kNames = {
        "a",  "A",  "b", "B", "ab", "aB",       "Ab", "id",
        "ID", "Id", "x", "_", "z",  "\xC3\xA9", "",   "a b"};
    static const std::vector<std::string> kTypes = {"int", "INT", "text", ""};
    PlainTable rel{name, {}, {}, {}};
    if (Chance(8)) return rel;  // no attributes, so no rows
    const int cols = 1 + Uniform(4);
    for (int i = 0; i < cols; ++i) {
      const std::string& attribute =
          Chance(70) ? Pick(kNames) : kNames[static_cast<size_t>(Uniform(4))];
      rel.AddAttribute(attribute, Chance(75) ? "int" : Pick(kTypes));
    }
    if (Chance(75)) reference::SortByLowerCasedName(&rel);
    FillRows(&rel);
    return rel;
  }

  // An operand made from `base`: the same attributes, some renamed in case
  // or given another type, and fresh rows.
  PlainTable Variant(const PlainTable& base, const std::string& name) {
    PlainTable rel{name, base.names, base.types, {}};
    for (size_t i = 0; i < rel.names.size(); ++i) {
      if (Chance(15)) rel.types[i] = "text";
      if (Chance(15)) {
        for (char& c : rel.names[i]) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
      }
    }
    if (!rel.names.empty() && Chance(30)) {
      rel.AddAttribute(Chance(50) ? "zz" : "B", "int");
    }
    if (Chance(80)) reference::SortByLowerCasedName(&rel);
    FillRows(&rel);
    return rel;
  }

 private:
  void FillRows(PlainTable* rel) {
    static const std::vector<std::string> kValues = {"0",  "1", "2", "",
                                                     "01", "x", "X"};
    if (rel->names.empty()) return;
    const int alphabet = Chance(50) ? 2 : static_cast<int>(kValues.size());
    const int rows = Chance(10) ? 0 : Uniform(6);
    std::vector<StringList> added;
    for (int k = 0; k < rows; ++k) {
      if (k > 0 && Chance(20)) {
        added.push_back(added[static_cast<size_t>(Uniform(k))]);
      } else {
        StringList row;
        for (size_t i = 0; i < rel->names.size(); ++i) {
          row.push_back(kValues[static_cast<size_t>(Uniform(alphabet))]);
        }
        added.push_back(std::move(row));
      }
      rel->AddRow(added.back());
    }
  }

  std::mt19937 rng_;
};

TEST(JoinPropertyTest, MatchesLiteralNestedLoopJoin) {
  constexpr uint32_t kSeed = 20240611;
  constexpr int kCases = 6000;
  int with_common = 0;
  int with_rows = 0;
  for (int i = 0; i < kCases; ++i) {
    const uint32_t seed = kSeed + static_cast<uint32_t>(i);
    OperandGenerator gen(seed);
    const PlainTable left = gen.Operand("L");
    PlainTable right;
    switch (gen.Uniform(4)) {
      case 0:
        right = left;  // self-join: every attribute common
        right.name = "R";
        break;
      case 1:
        right = gen.Variant(left, "R");
        break;
      default:
        right = gen.Operand("R");
    }
    const PlainTable want = reference::NestedLoopJoin(left, right);
    const Table lt = ToTable(left);
    const Table rt = ToTable(right);
    const PlainTable got = Snap(lt + rt);
    if (want.names.size() < left.names.size() + right.names.size()) {
      ++with_common;
    }
    if (want.RowCount() > 0) ++with_rows;
    ASSERT_EQ(got, want) << "case " << i << ", seed " << seed
                         << "\nleft:  " << left << "\nright: " << right;
    ASSERT_EQ(Snap(lt), left) << "case " << i << ": left operand changed";
    ASSERT_EQ(Snap(rt), right) << "case " << i << ": right operand changed";
    // The join of a left operand given up, as the running result of a chain
    // of joins is, must be the same table.
    ASSERT_EQ(Snap(ToTable(left) + rt), want)
        << "case " << i << ", seed " << seed << " (moved left)";
  }
  // The generator must exercise both kinds of join.
  EXPECT_GT(with_common, kCases / 5);
  EXPECT_GT(with_rows, kCases / 5);
}

// The same comparison on operands with many rows and keys of one to three
// columns, where groups of equal keys are large and probes span many rows.
TEST(JoinPropertyTest, MatchesLiteralNestedLoopJoinOnLargerOperands) {
  constexpr uint32_t kSeed = 777;
  std::mt19937 rng(kSeed);
  const auto random_below = [&rng](int n) {
    return static_cast<int>(rng() % static_cast<uint32_t>(n));
  };
  for (int i = 0; i < 20; ++i) {
    const int key_columns = 1 + i % 3;
    const int distinct = 1 + random_below(i % 5 == 0 ? 2 : 12);
    const int left_rows = random_below(200);
    const int right_rows = random_below(200);
    PlainTable left{"L", {}, {}, {}};
    PlainTable right{"R", {}, {}, {}};
    right.AddAttribute("a", "t");
    for (int k = 0; k < key_columns; ++k) {
      const std::string name(1, static_cast<char>('b' + k));
      left.AddAttribute(name, "int");
      right.AddAttribute(name, "int");
    }
    left.AddAttribute("l", "t");
    for (int r = 0; r < left_rows; ++r) {
      StringList row;
      for (int k = 0; k < key_columns; ++k) {
        row.push_back(std::to_string(random_below(distinct)));
      }
      row.push_back(std::string("l") + std::to_string(r));
      left.AddRow(row);
    }
    for (int r = 0; r < right_rows; ++r) {
      StringList row = {std::string("r") + std::to_string(r)};
      for (int k = 0; k < key_columns; ++k) {
        row.push_back(std::to_string(random_below(distinct)));
      }
      right.AddRow(row);
    }
    const PlainTable want = reference::NestedLoopJoin(left, right);
    ASSERT_TRUE(Snap(ToTable(left) + ToTable(right)) == want)
        << "case " << i << ", seed " << kSeed;
    ASSERT_TRUE(Snap(ToTable(right) + ToTable(left)) ==
                reference::NestedLoopJoin(right, left))
        << "case " << i << " swapped, seed " << kSeed;
  }
}

// Values of 64 KiB and more are stored out of line; keys made of them must
// match by their bytes, and the product must keep them after the operands
// are gone.
TEST(JoinTest, LongValuesAsKeysAndValues) {
  const auto value = [](size_t size, char last) {
    std::string v(size, 'k');
    if (size > 0) v.back() = last;
    return v;
  };
  const size_t sizes[] = {65534, 65535, 65536, 70000};
  PlainTable left{"L", {"k", "l"}, {"t", "t"}, {}};
  PlainTable right{"R", {"k", "r"}, {"t", "t"}, {}};
  for (const size_t size : sizes) {
    left.AddRow({value(size, 'x'), value(size + 1, 'l')});
    left.AddRow({value(size, 'y'), "short"});
    right.AddRow({value(size, 'x'), value(size, 'r')});
    right.AddRow({value(size + 1, 'x'), "other length"});
  }
  right.AddRow({value(65535, 'x'), "second match"});
  const PlainTable want = reference::NestedLoopJoin(left, right);
  ASSERT_EQ(want.RowCount(), 7u);  // a key of size n + 1 meets the next size
  PlainTable got;
  {
    const Table lt = ToTable(left);
    const Table rt = ToTable(right);
    const Table product = lt + rt;
    Table copy(product);
    got = Snap(copy);
    const Table copy_of_copy = copy;
    copy = Table();
    EXPECT_TRUE(Snap(copy_of_copy) == want);
    // Joined again after the operands of the first join are gone.
    PlainTable chained_want = reference::NestedLoopJoin(want, right);
    Table chained;
    {
      const Table once_more = product;
      chained = once_more + rt;
    }
    EXPECT_TRUE(Snap(chained) == chained_want);
  }
  EXPECT_TRUE(got == want) << "the product differs from the nested loop";
}

// Returns two different strings whose hashes by `hash` agree in their high
// 32 bits and their low 4 bits, or two empty strings if none is found.
template <typename HashFunction>
std::pair<std::string, std::string> FindNearCollision(HashFunction hash) {
  constexpr int kIndexBits = 23;
  constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
  constexpr size_t kSlots = size_t{1} << 21;
  const auto name = [](uint64_t i) {
    return std::string("v") + std::to_string(i);
  };
  // Open addressing; an entry is (bits << kIndexBits | i) + 1, 0 is empty.
  std::vector<uint64_t> slots(kSlots, 0);
  for (uint64_t i = 0; i < kSlots / 2; ++i) {
    const uint64_t h = hash(name(i));
    const uint64_t bits = (h >> 32) << 4 | (h & 15);
    for (size_t s = bits & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
      if (slots[s] == 0) {
        slots[s] = (bits << kIndexBits | i) + 1;
        break;
      }
      const uint64_t entry = slots[s] - 1;
      if (entry >> kIndexBits == bits) {
        return {name(entry & kIndexMask), name(i)};
      }
    }
  }
  return {};
}

// A hash index over a small operand starts probing at the low bits of a
// key's hash and tells keys apart first by the high bits. Keys that agree in
// both must still be told apart by their bytes, in every key column.
TEST(JoinTest, KeysWithNearlyCollidingHashesDoNotMatch) {
  const auto [a, b] =
      FindNearCollision([](const std::string& s) { return Hash(s); });
  ASSERT_FALSE(a.empty()) << "no near collision found";
  const PlainTable left{"L", {"k", "l"}, {"t", "t"}, {{a, "la"}, {b, "lb"}}};
  const PlainTable right{"R", {"k", "r"}, {"t", "t"}, {{b, "rb"}, {a, "ra"}}};
  for (const auto& [l, r] : {std::pair(left, right), std::pair(right, left)}) {
    const PlainTable want = reference::NestedLoopJoin(l, r);
    ASSERT_EQ(want.RowCount(), 2u);
    EXPECT_EQ(Snap(ToTable(l) + ToTable(r)), want);
  }

  const auto [c, d] = FindNearCollision(
      [](const std::string& s) { return HashCombine(Hash("x"), Hash(s)); });
  ASSERT_FALSE(c.empty()) << "no near collision found";
  const PlainTable left2{"L",
                         {"k1", "k2", "l"},
                         {"t", "t", "t"},
                         {{"x", c, "lc"}, {"x", d, "ld"}}};
  const PlainTable right2{"R",
                          {"k1", "k2", "r"},
                          {"t", "t", "t"},
                          {{"x", d, "rd"}, {"x", c, "rc"}}};
  for (const auto& [l, r] :
       {std::pair(left2, right2), std::pair(right2, left2)}) {
    const PlainTable want = reference::NestedLoopJoin(l, r);
    ASSERT_EQ(want.RowCount(), 2u);
    EXPECT_EQ(Snap(ToTable(l) + ToTable(r)), want);
  }
}

// Keys that share one fast hash under every seed make the index of the right
// operand change to a keyed hash. The left operand's rows must be probed by
// that hash too, and the product be the nested loop's, repeated keys and
// keys without a match included.
TEST(JoinTest, KeysCollidingUnderEverySeedMatchExactly) {
  const std::vector<std::string> keys = CollidingKeys(18, 300);
  PlainTable left{"L", {"k", "l"}, {"t", "t"}, {}};
  PlainTable right{"R", {"k", "r"}, {"t", "t"}, {}};
  for (size_t i = 0; i < keys.size(); ++i) {
    left.AddRow({keys[i], std::to_string(i)});
    if (i % 3 != 0) right.AddRow({keys[keys.size() - 1 - i], "r"});
    if (i % 5 == 0) right.AddRow({keys[i], "again"});
  }
  for (const auto& [l, r] : {std::pair(left, right), std::pair(right, left)}) {
    const PlainTable want = reference::NestedLoopJoin(l, r);
    ASSERT_EQ(want.RowCount(), 260u);
    EXPECT_TRUE(Snap(ToTable(l) + ToTable(r)) == want);
  }
}

}  // namespace
}  // namespace natjoin::internal
