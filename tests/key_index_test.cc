// Unit tests of KeyIndex: the groups of rows with equal keys, in row order,
// and the hash seed that keeps keys colliding in one run from colliding in
// every run.

#include "table/key_index.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "table/hash.h"
#include "table/value_list.h"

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

  std::vector<uint32_t> Find(const std::vector<std::string_view>& key) const {
    return RowsOf(index_->Find(index_->HashOf(key.data()), key.data()));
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

}  // namespace
}  // namespace natjoin::internal
