// The fold of the join list: the starting table joined, left to right, with
// every table that each further join-list entry names, in file order. It is
// planned as one pipeline whose rows are produced as they are written.

#ifndef NATJOIN_DRIVER_FOLD_H_
#define NATJOIN_DRIVER_FOLD_H_

#include <memory>
#include <string_view>
#include <vector>

#include "driver/reader.h"
#include "natjoin/table.h"
#include "table/pipeline.h"

namespace natjoin::internal {

class Fold {
 public:
  // Plans the fold of `layout`, building a table for every block that is
  // joined. An entry that names no table read is passed over.
  // REQUIRES: `layout` and the text it points into outlive the fold.
  explicit Fold(const InputLayout& layout);

  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  // "result" when at least one join takes place, else the starting table's
  // name.
  std::string_view name() const;

  const JoinPipeline& pipeline() const { return *pipeline_; }

  // The rows of the starting table, in order.
  std::unique_ptr<RowSource> StartRows() const;

 private:
  const Table& TableOf(size_t block);

  const InputLayout& layout_;
  std::vector<std::unique_ptr<Table>> tables_;  // by block; null if unused
  std::unique_ptr<JoinPipeline> pipeline_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_FOLD_H_
