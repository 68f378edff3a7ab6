/*
 * Plans the join of the input's blocks as one pipeline, seeded with the starting block's
 * attributes. JoinEntries calls back for the pipeline's current width and for each block to add,
 * and TableOf builds that block's table on first use.
 */
#include "driver/fold.h"

#include "driver/join_list.h"
#include "table/table_rows.h"

namespace natjoin::internal {

Fold::Fold(const InputLayout& layout)
    : layout_(layout),
      tables_(layout.blocks.size()),
      pipeline_(std::make_unique<JoinPipeline>(
          BlockAttributes(layout.blocks[layout.start]))) {
  JoinEntries(
      layout, [this] { return pipeline_->width(); },
      [this](size_t block) {
        return pipeline_->AddStep(TableOf(block), block);
      });
}

const Table& Fold::TableOf(size_t block) {
  // A block joined twice reuses its table. The returned reference stays valid because tables_
  // never changes size after construction.
  if (tables_[block] == nullptr) {
    tables_[block] =
        std::make_unique<Table>(BuildTable(layout_.blocks[block], nullptr));
  }
  return *tables_[block];
}

std::string_view Fold::name() const {
  if (pipeline_->joined()) return "result";
  return layout_.blocks[layout_.start].name;
}

std::unique_ptr<RowSource> Fold::StartRows() const {
  // A table exists here only when the starting block is also joined; otherwise its rows come
  // straight from the block's text.
  if (tables_[layout_.start] != nullptr) {
    return std::make_unique<TableRowSource>(*tables_[layout_.start]);
  }
  return std::make_unique<BlockRowSource>(layout_.blocks[layout_.start]);
}

}  // namespace natjoin::internal
