// The schema merge of a natural join: the two attribute lists merged in
// lower-cased name order (the order of LowerCase(), which is defined with
// it), and the attributes common to both.
//
// ResultSchema is the attribute list of a result that a chain of joins
// widens, one right operand at a time. It owns its list, viewing the strings
// of the attributes it was given; they must outlive it. Not thread-safe: a
// merge counts its comparisons.

#ifndef NATJOIN_TABLE_SCHEMA_MERGE_H_
#define NATJOIN_TABLE_SCHEMA_MERGE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace natjoin::internal {

// One attribute, viewed: the strings belong to the table that holds it.
struct AttributeRef {
  std::string_view name;
  std::string_view type;
};

// What merging a right operand's list into a ResultSchema gives. Attributes
// of the schema are named by id; those of the right list by 0-based
// position.
struct SchemaMerge {
  // A right attribute the merge adds, and the number of the schema's
  // attributes that come before it in the merged list.
  struct Added {
    size_t position;
    size_t after;
  };
  // The common pairs in the order the merge meets them: the schema's
  // attribute left_key[i] and the right attribute right_key[i] are of equal
  // name and type.
  std::vector<size_t> left_key;
  std::vector<size_t> right_key;
  // The right attributes that are not common, in right order.
  std::vector<Added> added;
};

class ResultSchema {
 public:
  // A schema holding `start`, in order, as the attributes of ids 0 to
  // start.size() - 1.
  explicit ResultSchema(const std::vector<AttributeRef>& start);

  // Merges `right` into the schema's list as a natural join merges its left
  // operand's list with its right operand's, without changing the schema.
  // Two positions walk the lists. Attributes of equal name and type met at
  // one step are common and appear once, both positions advancing. Else the
  // attribute whose name sorts first (lower-cased, and by exact bytes among
  // names equal once lower-cased) goes first and its position alone
  // advances; equal names of different types go left then right, both
  // advancing. The rest of the list not used up follows. Lists out of that
  // order are merged by the same steps. Costs O(log n) name comparisons per
  // right attribute, n being size().
  SchemaMerge Merge(const std::vector<AttributeRef>& right) const;

  // Adds to the list the right attributes that `merge`, a Merge() of `right`
  // into the schema as it is, adds: they take the ids size() onwards, in
  // right order. Costs O(log n) name comparisons per attribute added.
  void Add(const SchemaMerge& merge, const std::vector<AttributeRef>& right);

  size_t size() const { return attributes_.size(); }

  // The attribute of id `id`.
  const AttributeRef& attribute(size_t id) const { return attributes_[id]; }

  // The ids of the attributes, in list order.
  std::vector<size_t> Order() const;

  // The number of name comparisons made so far, for tests that bound the
  // cost of the merge.
  size_t comparisons() const { return comparisons_; }

 private:
  // A node of a height-balanced tree whose in-order walk is the list; node k
  // holds the attribute of id k. Names are compared by their prefix keys
  // first (see PrefixKey() in the .cc), which most often decide.
  struct Node {
    uint64_t key;           // of its name
    uint64_t greatest_key;  // of the name of `greatest`
    size_t greatest;        // an id of the greatest name in its subtree
    size_t left;
    size_t right;
    // Of its subtree. 56 bits count more nodes than memory can hold, and an
    // AVL tree of that many is less than 100 high.
    size_t size : 56;
    size_t height : 8;
  };
  // A name sought in the list, with its prefix key.
  struct Sought {
    std::string_view name;
    uint64_t key;
  };
  // The first attribute at or after a given position whose name does not
  // sort before the name sought.
  struct Found {
    size_t position;
    size_t id;
  };

  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Compares in merge order the name of attribute `id`, whose prefix key is
  // `key`, with `name`.
  int CompareName(size_t id, uint64_t key, const Sought& name) const;
  // True when the name of attribute `a` sorts before that of `b`.
  bool Before(size_t a, uint64_t a_key, size_t b, uint64_t b_key) const;
  bool FindNotBefore(size_t node, size_t offset, size_t from,
                     const Sought& name, Found* found) const;
  size_t NewNode(const AttributeRef& attribute);
  size_t Build(size_t first, size_t end);
  size_t Insert(size_t node, size_t position, size_t id, bool* greatest);
  size_t Rebalance(size_t node);
  size_t RotateLeft(size_t node);
  size_t RotateRight(size_t node);
  void Update(size_t node);
  size_t SizeOf(size_t node) const;
  size_t HeightOf(size_t node) const;

  std::vector<AttributeRef> attributes_;  // by id
  std::vector<Node> nodes_;               // by id
  size_t root_ = kNone;
  mutable size_t comparisons_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_TABLE_SCHEMA_MERGE_H_
