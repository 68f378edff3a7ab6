// The schema merge of a natural join: the two attribute lists merged in
// lower-cased name order (the order of LowerCase(), which is defined with
// it), and the attributes common to both.

#ifndef NATJOIN_TABLE_SCHEMA_MERGE_H_
#define NATJOIN_TABLE_SCHEMA_MERGE_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace natjoin {

// One attribute, viewed: the strings belong to the table that holds it.
struct AttributeRef {
  std::string_view name;
  std::string_view type;
};

struct MergedSchema {
  // Where each result attribute comes from, in result order.
  struct Origin {
    bool from_left;
    size_t position;  // 0-based, in the operand it comes from
  };
  std::vector<Origin> origins;
  // The common pairs in the order the merge meets them: left_key[i] and
  // right_key[i] are positions of equal name and type.
  std::vector<size_t> left_key;
  std::vector<size_t> right_key;
};

// Merges `left` and `right` in lower-cased name order. Attributes equal in
// name and type met at one step are common and appear once. Names equal
// only after lower-casing are ordered by their exact bytes, so every step
// advances.
MergedSchema MergeSchemas(const std::vector<AttributeRef>& left,
                          const std::vector<AttributeRef>& right);

}  // namespace natjoin

#endif  // NATJOIN_TABLE_SCHEMA_MERGE_H_
