#include "driver/fold.h"

#include <limits>
#include <unordered_map>
#include <utility>

#include "table/table_rows.h"

namespace natjoin::internal {

Fold::Fold(const InputLayout& layout)
    : layout_(layout),
      tables_(layout.blocks.size()),
      pipeline_(std::make_unique<JoinPipeline>(
          BlockAttributes(layout.blocks[layout.start]))) {
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  // The blocks of one name, chained in file order through next_block; and
  // the number of steps the pipeline had when joining them all left it as
  // it was: while it still has that many, it is as it was then, and joining
  // them again would leave it so again.
  struct Named {
    size_t first;
    size_t last;
    size_t no_change_at_steps;
  };
  std::unordered_map<std::string_view, Named> blocks_named;
  blocks_named.reserve(layout.blocks.size());
  std::vector<size_t> next_block(layout.blocks.size(), kNone);
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    const auto [named, added] =
        blocks_named.try_emplace(layout.blocks[k].name, Named{k, k, kNone});
    if (added) continue;
    next_block[named->second.last] = k;
    named->second.last = k;
  }
  for (size_t e = 1; e < layout.join_list.size(); ++e) {
    const auto found = blocks_named.find(layout.join_list[e]);
    if (found == blocks_named.end()) continue;
    Named& named = found->second;
    const size_t steps = pipeline_->steps();
    if (named.no_change_at_steps == steps) continue;
    for (size_t k = named.first; k != kNone; k = next_block[k]) {
      pipeline_->AddStep(TableOf(k), k);
    }
    if (pipeline_->steps() == steps) named.no_change_at_steps = steps;
  }
}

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

std::unique_ptr<RowSource> Fold::StartRows() const {
  if (tables_[layout_.start] != nullptr) {
    return std::make_unique<TableRowSource>(*tables_[layout_.start]);
  }
  return std::make_unique<BlockRowSource>(layout_.blocks[layout_.start]);
}

}  // namespace natjoin::internal
