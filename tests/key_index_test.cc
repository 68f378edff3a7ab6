// Unit tests of KeyIndex: the groups of rows with equal keys, in row order,
// the hash seed that keeps keys colliding in one run from colliding in every
// run, and the keyed hash that separates keys colliding in every run.

#include "join/key_index.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/colliding_keys.h"
#include "table/value_list.h"
#include "util/hash.h"
#include "util/large_allocator.h"

namespace natjoin::internal {
namespace {

std::vector<uint32_t> RowsOf(const KeyIndex::Group& group) {
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < group.count; ++i) rows.push_back(group.Row(i));
  return rows;
}

class KeyIndexTest : public testing::Test {
 protected:
  // An index of `columns`, each the values of one key column.
  KeyIndex& Build(const std::vector<std::vector<std::string>>& columns) {
    std::vector<const PackedValue*> key;
    for (const auto& values : columns) {
      lists_.emplace_back(values);
      key.push_back(lists_.back().packed().data());
    }
    index_ = std::make_unique<KeyIndex>(key, columns[0].size());
    return *index_;
  }

  // The rows Find() gives for `key`; FindGuessed() must give the same.
  std::vector<uint32_t> Find(const std::vector<std::string_view>& key) const {
    const uint64_t hash = index_->HashOf(key.data());
    const std::vector<uint32_t> rows = RowsOf(index_->Find(hash, key.data()));
    EXPECT_EQ(
        RowsOf(index_->FindGuessed(index_->Guess(hash), hash, key.data())),
        rows);
    return rows;
  }

  const KeyIndex& index() const { return *index_; }

  uint64_t HashOf(const std::vector<std::string_view>& key) const {
    return index_->HashOf(key.data());
  }

 private:
  std::deque<ValueList> lists_;  // never moves a list the index reads
  std::unique_ptr<KeyIndex> index_;
};

TEST_F(KeyIndexTest, GroupsListTheirRowsInRowOrder) {
  const KeyIndex& index =
      Build({{"1", "2", "1", "3", "1", "2"}, {"x", "y", "x", "x", "y", "y"}});
  EXPECT_FALSE(index.AllKeysDistinct());
  EXPECT_EQ(Find({"1", "x"}), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(Find({"2", "y"}), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(Find({"1", "y"}), (std::vector<uint32_t>{4}));
  EXPECT_EQ(Find({"3", "x"}), (std::vector<uint32_t>{3}));
  EXPECT_EQ(Find({"3", "y"}), (std::vector<uint32_t>{}));
  EXPECT_EQ(Find({"", "x"}), (std::vector<uint32_t>{}));
}

TEST_F(KeyIndexTest, DistinctKeysAreGroupsOfOneRow) {
  const KeyIndex& index = Build({{"a", "", "ab", "b"}});
  EXPECT_TRUE(index.AllKeysDistinct());
  EXPECT_EQ(Find({""}), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Find({"ab"}), (std::vector<uint32_t>{2}));
  EXPECT_EQ(Find({"abc"}), (std::vector<uint32_t>{}));
}

// A key first repeated late, after more distinct keys than the first slots
// hold: the rows before it were stored as groups of one and must keep their
// places, and the groups found before the slots grew must still be found.
TEST_F(KeyIndexTest, KeyRepeatedAfterManyDistinctOnes) {
  constexpr int kDistinct = 40000;
  std::vector<std::string> values;
  for (int i = 0; i < kDistinct; ++i) values.push_back(std::to_string(i));
  values.push_back("7");
  values.push_back("39999");
  const KeyIndex& index = Build({values});
  EXPECT_FALSE(index.AllKeysDistinct());
  EXPECT_EQ(Find({"7"}), (std::vector<uint32_t>{7, kDistinct}));
  EXPECT_EQ(Find({"39999"}), (std::vector<uint32_t>{39999, kDistinct + 1}));
  for (int i = 0; i < kDistinct; i += 997) {
    if (i == 7) continue;
    EXPECT_EQ(Find({values[i]}),
              (std::vector<uint32_t>{static_cast<uint32_t>(i)}))
        << i;
  }
  EXPECT_EQ(Find({"40000"}), (std::vector<uint32_t>{}));
}

// Once keys repeat, a one-column key is compared by a word holding a short
// value's bytes and length: values that differ only in length, in a NUL
// byte, or by being 7, 8 or more bytes long must stay apart.
TEST_F(KeyIndexTest, ShortAndLongValuesOfOneColumnGroupByTheirBytes) {
  const std::vector<std::string> distinct = {
      "",          std::string(1, '\0'),
      "a",         std::string("a\0", 2),
      "abcdefg",   "abcdefgh",
      "abcdefghi", std::string("abcdefg\0", 8)};
  std::vector<std::string> column;
  std::map<std::string, std::vector<uint32_t>> expected;
  for (uint32_t r = 0; r < 400; ++r) {
    const std::string& value = distinct[(r * 5 + r / 7) % distinct.size()];
    column.push_back(value);
    expected[value].push_back(r);
  }
  Build({column});
  for (const std::string& value : distinct) {
    EXPECT_EQ(Find({value}), expected[value]) << testing::PrintToString(value);
  }
  EXPECT_EQ(Find({"abcdef"}), std::vector<uint32_t>());
}

// Keys chosen to share one slot of a table of 4,096 under one seed land in
// many slots under another, so that no fixed set of keys makes every probe
// walk all of them.
TEST(HashSeedTest, KeysCollidingUnderOneSeedSpreadUnderAnother) {
  constexpr uint64_t kMask = 4095;
  std::vector<std::string> colliding;
  for (int i = 0; colliding.size() < 200; ++i) {
    std::string key = "key" + std::to_string(i);
    if ((Hash(key, 0) & kMask) == 0) colliding.push_back(std::move(key));
  }
  for (const uint64_t seed : {uint64_t{1}, uint64_t{0x9E3779B97F4A7C15}}) {
    std::set<uint64_t> slots;
    for (const std::string& key : colliding)
      slots.insert(Hash(key, seed) & kMask);
    EXPECT_GT(slots.size(), 150u) << "seed " << seed;
  }
}

// The slots of an index hold twice as many groups as it has, whatever their
// number: rounded up to a power of two, a table of one row more than a power
// of two took twice that. Every key is found wherever its walk starts, the
// last slot included, and a key not indexed is not.
TEST(KeyIndexSlotsTest, DistinctKeysTakeTwoSlotsARow) {
  constexpr uint32_t kRows = (uint32_t{1} << 18) + 1;
  std::vector<std::string> values;
  for (uint32_t i = 0; i < kRows; ++i) values.push_back(std::to_string(i));
  const ValueList column(values);
  const size_t before = MappedBytes();
  const KeyIndex index({column.packed().data()}, kRows);
  // Large arrays are mapped in whole huge pages of 2 MiB.
  EXPECT_LE(MappedBytes() - before,
            2 * kRows * sizeof(uint64_t) + (size_t{2} << 20));
  ASSERT_TRUE(index.AllKeysDistinct());
  const auto find = [&](std::string_view key) {
    return RowsOf(index.Find(index.HashOf(&key), &key));
  };
  for (uint32_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(find(values[i]), std::vector<uint32_t>{i}) << values[i];
  }
  EXPECT_EQ(find(std::to_string(kRows)), std::vector<uint32_t>());
  EXPECT_EQ(find("-1"), std::vector<uint32_t>());
}

// The keys the index is tested with below share one Hash() under every seed,
// alone and as the two columns of a key.
TEST(CollidingKeysTest, ShareOneHashUnderEverySeed) {
  const std::vector<std::string> one = CollidingKeys(18, 1024);
  const std::vector<std::string> few = CollidingKeys(9, 32);
  ASSERT_EQ(std::set<std::string>(one.begin(), one.end()).size(), 1024u);
  ASSERT_EQ(std::set<std::string>(few.begin(), few.end()).size(), 32u);
  for (const uint64_t seed :
       {uint64_t{0}, uint64_t{1}, uint64_t{0x9E3779B97F4A7C15}, ~uint64_t{0}}) {
    std::set<uint64_t> hashes;
    for (const std::string& key : one) hashes.insert(Hash(key, seed));
    EXPECT_EQ(hashes.size(), 1u) << "seed " << seed;
    std::set<uint64_t> combined;
    for (const std::string& first : few) {
      for (const std::string& second : few) {
        combined.insert(HashCombine(Hash(first, seed), Hash(second, seed)));
      }
    }
    EXPECT_EQ(combined.size(), 1u) << "seed " << seed;
  }
}

// Keys that share one fast hash whatever the seed would put every row of
// the index in one run of slots, compared with every key before it: a
// quadratic build and probe. The index must tell them apart by their hashes,
// and still group equal keys in row order. Each key is indexed twice, as
// rows i and n + i.
TEST_F(KeyIndexTest, KeysCollidingUnderEverySeedGetDistinctHashes) {
  constexpr uint32_t n = 1024;
  const std::vector<std::string> one = CollidingKeys(18, n);
  const std::vector<std::string> few = CollidingKeys(9, 32);
  // One key column; and two, each value in 32 rows, each pair in one.
  std::vector<std::vector<std::string>> cases[2] = {{{}}, {{}, {}}};
  for (uint32_t row = 0; row < 2 * n; ++row) {
    const uint32_t i = row % n;
    cases[0][0].push_back(one[i]);
    cases[1][0].push_back(few[i % 32]);
    cases[1][1].push_back(few[i / 32]);
  }
  for (const auto& columns : cases) {
    SCOPED_TRACE(testing::Message() << columns.size() << " key columns");
    Build(columns);
    std::set<uint64_t> hashes;
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<std::string_view> key;
      for (const auto& column : columns) key.push_back(column[i]);
      hashes.insert(HashOf(key));
      ASSERT_EQ(Find(key), (std::vector<uint32_t>{i, n + i})) << "key " << i;
    }
    EXPECT_EQ(hashes.size(), n);
  }
}

// Three keys of one hash stay in one run of slots under the fast hash, too
// few to start the keyed hash. A probe for any of them guesses the group of
// the first, and must walk on past it when its key differs.
TEST_F(KeyIndexTest, GuessOfAnotherKeyOfEqualHashIsWalkedPast) {
  const std::vector<std::string> keys = CollidingKeys(18, 3);
  Build({{keys[0], keys[1], keys[2], keys[1]}});
  std::set<uint32_t> guesses;
  for (const std::string& key : keys) {
    guesses.insert(index().Guess(HashOf({key})));
  }
  ASSERT_EQ(guesses, std::set<uint32_t>{0});
  EXPECT_EQ(Find({keys[0]}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(Find({keys[1]}), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(Find({keys[2]}), (std::vector<uint32_t>{2}));
}

// SipHash-2-4 with the key 00 01 .. 0f, from its authors' paper and test
// vectors: the message 00 01 .. 0e, and the empty message.
TEST(SipHashTest, MatchesPublishedVectors) {
  const SipKey key{0x0706050403020100, 0x0F0E0D0C0B0A0908};
  std::string message;
  for (char c = 0; c < 15; ++c) message.push_back(c);
  EXPECT_EQ(SipHash24(message, key), uint64_t{0xA129CA6149BE45E5});
  EXPECT_EQ(SipHash24("", key), uint64_t{0x726FDB47DD0E0E31});
}

}  // namespace
}  // namespace natjoin::internal
