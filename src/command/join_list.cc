/*
 * Sorts block numbers by name, so that the blocks of one name form a single run, and walks the
 * join list over those runs. The walk joins blocks and learns the result's width through
 * callbacks.
 */
#include "command/join_list.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "util/limit.h"

namespace natjoin::internal {

BlocksByName::BlocksByName(const std::vector<BlockLayout>& blocks)
    : by_name_{&blocks} {
  constexpr size_t kMaxBlocks = std::numeric_limits<uint32_t>::max();
  if (blocks.size() > kMaxBlocks) {
    throw LimitExceeded("the input holds more than " +
                        std::to_string(kMaxBlocks) + " tables");
  }
  order_.resize(blocks.size());
  std::iota(order_.begin(), order_.end(), uint32_t{0});
  // The sort must be stable: equal names keep the ascending numbers given above, which are file
  // order.
  std::stable_sort(order_.begin(), order_.end(), by_name_);
}

std::span<const uint32_t> BlocksByName::Named(std::string_view name) const {
  const auto [first, last] =
      std::equal_range(order_.begin(), order_.end(), name, by_name_);
  return {first, last};
}

bool JoinEntries(const InputLayout& layout,
                 const std::function<size_t()>& width,
                 const std::function<bool(size_t)>& join) {
  const BlocksByName blocks(layout.blocks);
  constexpr size_t kNever = std::numeric_limits<size_t>::max();
  // By name: the width at which joining its blocks last left rows out only.
  std::vector<size_t> filtered_at_width(blocks.size(), kNever);
  bool joined = false;
  for (size_t e = 1; e < layout.join_list.size(); ++e) {
    const std::span<const uint32_t> named = blocks.Named(layout.join_list[e]);
    if (named.empty()) continue;
    joined = true;
    size_t& filtered = filtered_at_width[blocks.NumberOf(named)];
    if (filtered == width()) continue;
    bool filters = true;
    // `&=` does not short-circuit, so the remaining blocks are still joined after one returns
    // false.
    for (uint32_t k : named) filters &= join(k);
    // Measured after the joins: for the list A,B,B, if B only filters and leaves width 3, the
    // second B is skipped at width 3.
    filtered = filters ? width() : kNever;
  }
  return joined;
}

}  // namespace natjoin::internal
