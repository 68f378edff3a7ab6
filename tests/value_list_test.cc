// Unit tests of ValueList, the value store of a column.

#include "table/value_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "natjoin/table.h"
#include "util/limit.h"

namespace natjoin::internal {
namespace {

// Checks that a ValueList returns its strings byte for byte and in order, mostly by comparing
// ToStrings() with a plain StringList built alongside. The later tests turn to lifetime: views
// held across appends, copies that diverge, and lists that outlive the one whose storage they use.
// The last test covers an append that must fail and leave the contents as they were.
TEST(ValueListTest, Basics) {
  const ValueList empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.ToStrings(), StringList());

  // Lengths 65534, 65535 and 65536 straddle the largest 16-bit number, and empty values sit both
  // in the middle and at the end. The NUL case passes its length explicitly, since a plain literal
  // would stop at the first byte and become another empty string.
  const StringList values = {"1",
                             "",
                             " x ",
                             std::string("\0\r\n", 3),
                             std::string(20000, 'L'),
                             "\xFF",
                             std::string(65534, 'a'),
                             std::string(65535, 'b'),
                             std::string(65536, 'c'),
                             std::string(3 << 20, 'd'),
                             ""};
  ValueList list(values);
  EXPECT_FALSE(list.empty());
  // Fatal on mismatch, because the loop below indexes the list up to values.size().
  ASSERT_EQ(list.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(list[i], values[i]) << i;
  }
  EXPECT_EQ(list.ToStrings(), values);
}

TEST(ValueListTest, ViewsStayValidWhileAppending) {
  ValueList list;
  list.Append("first");
  const std::string_view first = list[0];
  StringList want = {"first"};
  for (int i = 0; i < 20000; ++i) {  // several arena blocks
    std::string v = "value " + std::to_string(i);
    // Every thousandth value is 30000 bytes, so 20 large ones fall among the short ones; i = 1000
    // gives 'm', as 1000 % 26 is 12.
    if (i % 1000 == 0) v = std::string(30000, static_cast<char>('a' + i % 26));
    list.Append(v);
    want.push_back(v);
  }
  EXPECT_EQ(first, "first");
  EXPECT_EQ(list.ToStrings(), want);
}

TEST(ValueListTest, CopiesAreIndependentWhenAppendedTo) {
  ValueList a(StringList{"1", "2"});
  ValueList b = a;
  a.Append("a3");
  b.Append("b3");
  b.Append("b4");
  EXPECT_EQ(a.ToStrings(), (StringList{"1", "2", "a3"}));
  EXPECT_EQ(b.ToStrings(), (StringList{"1", "2", "b3", "b4"}));

  // Assignment to an existing list must separate the two just as copy construction does: both then
  // append a fifth value, and neither may see the other's.
  ValueList c;
  c = b;
  b.Append("b5");
  c.Append("c5");
  EXPECT_EQ(b.ToStrings(), (StringList{"1", "2", "b3", "b4", "b5"}));
  EXPECT_EQ(c.ToStrings(), (StringList{"1", "2", "b3", "b4", "c5"}));
  EXPECT_EQ(a.ToStrings(), (StringList{"1", "2", "a3"}));
}

TEST(ValueListTest, CopyOutlivesOriginal) {
  const std::string long_value(70000, 'v');
  auto original = std::make_unique<ValueList>(StringList{"x", long_value});
  ValueList copy = *original;
  original->Append("z");
  original->Append(long_value + "z");
  original.reset();
  copy.Append("w");
  copy.Append(long_value + "w");
  EXPECT_EQ(copy.ToStrings(),
            (StringList{"x", long_value, "w", long_value + "w"}));
}

TEST(ValueListTest, SharedViewsOutliveTheirSource) {
  ValueList shared;
  {
    ValueList source(StringList{"p", "q", std::string(65535, 'l')});
    // Must come before source goes out of scope, as the values appended below are views into its
    // storage.
    shared.ShareStorageOf(source);
    shared.AppendShared(source[1]);
    shared.AppendShared(source[0]);
    shared.AppendShared(source[2]);
    shared.AppendPacked(source.packed()[2]);
  }
  EXPECT_EQ(shared.ToStrings(), (StringList{"q", "p", std::string(65535, 'l'),
                                            std::string(65535, 'l')}));
}

// Regression: a value at an address the packed form cannot hold was
// reported as "out of memory"; it is a limit of the store, and naming it
// leaves the list unchanged.
TEST(ValueListTest, AddressWiderThanThePackedFormIsALimit) {
  ValueList list(StringList{"a"});
  // The lowest address that needs 49 bits. Nothing is mapped there for the test, so the append has
  // to reject the pointer without reading through it.
  const auto* beyond = reinterpret_cast<const char*>(uintptr_t{1} << 48);
  try {
    list.AppendShared(std::string_view(beyond, 1));
    ADD_FAILURE() << "no exception";
  } catch (const LimitExceeded& e) {
    EXPECT_STREQ(e.what(),
                 "a value is stored at an address wider than 48 bits");
  }
  EXPECT_EQ(list.ToStrings(), StringList{"a"});
}

}  // namespace
}  // namespace natjoin::internal
