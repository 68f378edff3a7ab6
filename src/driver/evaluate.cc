/*
 * Builds one join pipeline from the join list when constructed, then offers the result's name and
 * the starting rows to feed it. Tables are built on demand and kept by block number, so that steps
 * and starting rows share them.
 */
#include "driver/evaluate.h"

#include <unordered_map>
#include <utility>

namespace natjoin {

namespace {

std::vector<AttributeRef> AttributesOf(const BlockLayout& block) {
  std::vector<AttributeRef> attributes;
  for (size_t i = 0; i < block.attribute_names.size(); ++i) {
    attributes.push_back({block.attribute_names[i], block.attribute_types[i]});
  }
  return attributes;
}

}  // namespace

Fold::Fold(const InputLayout& layout)
    : layout_(layout),
      tables_(layout.blocks.size()),
      pipeline_(std::make_unique<JoinPipeline>(
          AttributesOf(layout.blocks[layout.start]))) {
  std::unordered_map<std::string_view, std::vector<size_t>> blocks_named;
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    blocks_named[layout.blocks[k].name].push_back(k);
  }
  // Entry 0 is not joined here: the pipeline already begins with the starting block's attributes.
  for (size_t e = 1; e < layout.join_list.size(); ++e) {
    const auto found = blocks_named.find(layout.join_list[e]);
    if (found == blocks_named.end()) continue;
    for (size_t block : found->second) {
      pipeline_->AddStep(TableOf(block), block);
    }
  }
}

// A block named twice is built once, and both steps refer to the same table.
const Table& Fold::TableOf(size_t block) {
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

// For the list A,B,A the last entry has built A's table, which is read here; for A,B the rows come
// from the block.
std::unique_ptr<RowSource> Fold::StartRows() const {
  if (tables_[layout_.start] != nullptr) {
    return std::make_unique<TableRowSource>(*tables_[layout_.start]);
  }
  return std::make_unique<BlockRowSource>(layout_.blocks[layout_.start]);
}

}  // namespace natjoin
