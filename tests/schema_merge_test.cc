// Unit tests of ResultSchema, the attribute list that a chain of joins
// widens: every merge must give exactly the step-by-step merge of two lists
// of the reference, for lists in lower-cased order and out of it, and a long
// chain must cost comparisons in proportion to n log n, never to the width of
// the list at every step.

#include "table/schema_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/reference.h"

namespace natjoin::internal {
namespace {

// Attribute lists whose strings stay where they are while lists are added.
class Lists {
 public:
  std::vector<AttributeRef> Make(const StringList& names,
                                 const StringList& types) {
    std::vector<AttributeRef> list;
    for (size_t i = 0; i < names.size(); ++i) {
      list.push_back(
          {strings_.emplace_back(names[i]), strings_.emplace_back(types[i])});
    }
    return list;
  }

 private:
  std::deque<std::string> strings_;
};

StringList NamesOf(const ResultSchema& schema,
                   const std::vector<size_t>& order) {
  StringList names;
  for (size_t id : order) names.emplace_back(schema.attribute(id).name);
  return names;
}

StringList TypesOf(const ResultSchema& schema,
                   const std::vector<size_t>& order) {
  StringList types;
  for (size_t id : order) types.emplace_back(schema.attribute(id).type);
  return types;
}

// Merges `right` into `schema`, adds what the merge adds, and expects the
// common pairs and the new order of the reference's merge of the schema's
// list with `right`.
void ExpectReferenceMerge(ResultSchema* schema, Lists* lists,
                          const StringList& right_names,
                          const StringList& right_types) {
  const std::vector<size_t> before = schema->Order();
  const reference::MergedAttributes expected = reference::MergeAttributes(
      NamesOf(*schema, before), TypesOf(*schema, before), right_names,
      right_types);
  const std::vector<AttributeRef> right = lists->Make(right_names, right_types);
  const SchemaMerge merge = schema->Merge(right);

  std::vector<size_t> position_of(schema->size());
  for (size_t i = 0; i < before.size(); ++i) position_of[before[i]] = i;
  ASSERT_EQ(merge.left_key.size(), merge.right_key.size());
  std::vector<std::pair<size_t, size_t>> common;
  for (size_t i = 0; i < merge.left_key.size(); ++i) {
    common.emplace_back(position_of[merge.left_key[i]], merge.right_key[i]);
  }
  EXPECT_EQ(common, expected.common);

  // The attributes added take the next ids in right order.
  std::vector<size_t> id_of_right(right.size(), schema->size());
  for (size_t i = 0; i < merge.added.size(); ++i) {
    id_of_right[merge.added[i].position] = schema->size() + i;
  }
  std::vector<size_t> expected_order;
  for (const reference::MergeSource& s : expected.sources) {
    expected_order.push_back(s.from_left ? before[s.column]
                                         : id_of_right[s.column]);
  }
  schema->Add(merge, right);
  EXPECT_EQ(schema->Order(), expected_order);
}

// Random lists over a few names in mixed case (so that names equal once
// lower-cased meet), some beginning with a stem longer than a prefix key,
// of two types, in lower-cased order or not.
class RandomLists {
 public:
  explicit RandomLists(unsigned seed) : rng_(seed) {}

  std::pair<StringList, StringList> Next() {
    const char kBytes[] = {'a', 'A', 'b', 'B', '_', '\x80'};
    const char* const kStems[] = {"", "", "LongStem", "longstem", "longSTEM"};
    const char* const kTypes[] = {"int", "text"};
    StringList names(Pick(7));
    StringList types;
    for (std::string& name : names) {
      name = kStems[Pick(5)];
      for (int n = Pick(3); n > 0; --n) name += kBytes[Pick(sizeof(kBytes))];
      types.emplace_back(kTypes[Pick(2)]);
    }
    if (Pick(2) == 0) {
      std::vector<size_t> order(names.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return reference::ByteLess(reference::Lower(names[x]),
                                   reference::Lower(names[y]));
      });
      StringList sorted_names;
      StringList sorted_types;
      for (size_t i : order) {
        sorted_names.push_back(names[i]);
        sorted_types.push_back(types[i]);
      }
      return {sorted_names, sorted_types};
    }
    return {names, types};
  }

  int Pick(size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

// Short chains, and long ones whose lists grow to a few hundred attributes.
TEST(ResultSchemaTest, ChainsOfMergesMatchTheReferenceMerge) {
  RandomLists random(20261216);
  for (int chain = 0; chain < 3000; ++chain) {
    Lists lists;
    const auto [start_names, start_types] = random.Next();
    ResultSchema schema(lists.Make(start_names, start_types));
    ASSERT_EQ(NamesOf(schema, schema.Order()), start_names);
    for (int step = random.Pick(chain % 10 == 0 ? 60 : 6); step > 0; --step) {
      const auto [names, types] = random.Next();
      SCOPED_TRACE("chain " + std::to_string(chain));
      ExpectReferenceMerge(&schema, &lists, names, types);
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
}

TEST(ResultSchemaTest, EdgeCases) {
  struct Case {
    const char* what;
    StringList left_names, left_types, right_names, right_types;
  };
  const Case cases[] = {
      {"empty right list", {"a", "b"}, {"int", "int"}, {}, {}},
      {"empty schema", {}, {}, {"b", "a"}, {"int", "int"}},
      {"right list after the whole schema",
       {"a"},
       {"int"},
       {"b", "c"},
       {"int", "int"}},
      {"equal names of different types, left first",
       {"id"},
       {"int"},
       {"id"},
       {"text"}},
      {"names equal once lower-cased go in byte order",
       {"ID", "id"},
       {"int", "int"},
       {"Id"},
       {"int"}},
      {"out of order: the right a passes the left b",
       {"b", "a"},
       {"int", "int"},
       {"a"},
       {"int"}},
      {"a name twice", {"a", "a"}, {"int", "int"}, {"a"}, {"int"}},
      {"a common attribute behind an unsorted one",
       {"c", "a", "b"},
       {"t", "t", "t"},
       {"b", "c"},
       {"t", "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lists lists;
    ResultSchema schema(lists.Make(c.left_names, c.left_types));
    ExpectReferenceMerge(&schema, &lists, c.right_names, c.right_types);
  }
}

// Lists of one or two attributes as a chain of narrow tables gives them.
std::vector<std::pair<StringList, StringList>> NarrowChain(const char* shape,
                                                           int n) {
  std::mt19937 rng(7);
  std::vector<int> numbers(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) numbers[static_cast<size_t>(i)] = i;
  const std::string kind = shape;
  if (kind == "descending") std::reverse(numbers.begin(), numbers.end());
  if (kind != "ascending" && kind != "descending") {
    std::shuffle(numbers.begin(), numbers.end(), rng);
  }
  std::vector<std::pair<StringList, StringList>> chain;
  char name[16];
  for (int i : numbers) {
    std::snprintf(name, sizeof(name), "a%07d", i);
    if (kind == "key and own") {
      chain.push_back({{name, "k"}, {"int", "int"}});
    } else if (kind == "mixed case") {
      // Names 2i and 2i + 1 differ only in letter case.
      std::snprintf(name, sizeof(name), "%c%07d", "aA"[i % 2], i / 2);
      chain.push_back({{name}, {"int"}});
    } else {
      chain.push_back({{name}, {"int"}});
    }
  }
  return chain;
}

// Regression: every merge walked the whole list, so a chain of n narrow
// tables made about n * n / 2 comparisons (8 million for 4,096 tables) and a
// million tables took an hour.
TEST(ResultSchemaTest, ChainOfNarrowTablesComparesInProportionToNLogN) {
  constexpr int kTables = 4096;
  const double bound = 16.0 * kTables * std::log2(kTables);
  for (const char* shape :
       {"ascending", "descending", "shuffled", "key and own", "mixed case"}) {
    SCOPED_TRACE(shape);
    Lists lists;
    const auto chain = NarrowChain(shape, kTables);
    ResultSchema schema(lists.Make(chain[0].first, chain[0].second));
    for (size_t i = 1; i < chain.size(); ++i) {
      const std::vector<AttributeRef> right =
          lists.Make(chain[i].first, chain[i].second);
      schema.Add(schema.Merge(right), right);
    }
    EXPECT_LE(static_cast<double>(schema.comparisons()), bound);
    EXPECT_GE(schema.size(), static_cast<size_t>(kTables));
  }
}

}  // namespace
}  // namespace natjoin::internal
