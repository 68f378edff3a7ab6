// GroupOrderCopy holds some columns of a joined table copied in the order of
// the groups of one of its indexes: the rows of each group next to each
// other, in row order, and each value's bytes next to its neighbours'.
//
// A probe that meets a group of many rows, spread over a large table, then
// reads them from one run of memory instead of from as many places as the
// group has rows. The copy owns the packed values and their bytes, except
// values too long to pack in place, whose records stay in the table's store:
// the table must outlive the copy. Not thread-safe while built; a built copy
// may be read concurrently.

#ifndef NATJOIN_JOIN_GROUP_ORDER_H_
#define NATJOIN_JOIN_GROUP_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "join/key_index.h"
#include "table/value_list.h"
#include "util/large_allocator.h"

namespace natjoin::internal {

class GroupOrderCopy {
 public:
  // True when a join that has visited `visited` rows of a table of `rows`
  // rows indexed by `index` (null when every row matches), a table that
  // does not stay in the caches, is better off reading it from a copy in
  // the order of the index's groups: the keys repeat, and the rows visited
  // are at least a kVisitedShare-th of it. Copying a row costs a fraction
  // of what reading it where it lies costs, and a join that visits few rows
  // is spared the copy.
  static bool Pays(const KeyIndex* index, size_t rows, uint64_t visited) {
    return index != nullptr && !index->AllKeysDistinct() &&
           visited * kVisitedShare >= rows;
  }

  // False when a table of `rows` rows is never copied, whatever its keys
  // and the rows visited.
  static bool MayCopy(size_t rows) { return rows >= kMinRows; }

  // Tables of fewer rows stay in the caches, as far as their row count
  // tells.
  static constexpr size_t kMinRows = size_t{1} << 18;

  // Copies `column` into the order of `rows` and returns the copy: value i
  // of the copy is column[rows[i]]. The copy lives as long as this object.
  // REQUIRES: rows[0] to rows[count - 1] are the rows 0 to count - 1 of
  // `column`, each once.
  const PackedValue* AddColumn(const PackedValue* column, const uint32_t* rows,
                               size_t count);

 private:
  static constexpr size_t kVisitedShare = 16;

  std::vector<ValueList::Packed> columns_;
  std::vector<LargeBuffer> bytes_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_JOIN_GROUP_ORDER_H_
