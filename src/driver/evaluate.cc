#include "driver/evaluate.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace natjoin {

namespace {

// The positions of the tables joined into the starting table, in join
// order: for each further join-list entry, every block of that name in file
// order.
std::vector<size_t> JoinOrder(const ParsedInput& input) {
  std::unordered_map<std::string_view, std::vector<size_t>> blocks_named;
  for (size_t k = 0; k < input.names.size(); ++k) {
    blocks_named[input.names[k]].push_back(k);
  }
  std::vector<size_t> order;
  for (size_t e = 1; e < input.join_list.size(); ++e) {
    const auto found = blocks_named.find(input.join_list[e]);
    if (found == blocks_named.end()) continue;
    order.insert(order.end(), found->second.begin(), found->second.end());
  }
  return order;
}

}  // namespace

Table EvaluateJoins(ParsedInput& input) {
  const std::vector<size_t> order = JoinOrder(input);
  Table& start = input.tables[input.start];
  if (order.empty()) return std::move(start);
  // Each product is the left operand of the next join and can give its
  // columns up to it; so can the starting table unless it is joined again.
  const bool start_joined_again =
      std::find(order.begin(), order.end(), input.start) != order.end();
  Table product = start_joined_again
                      ? start + input.tables[order[0]]
                      : std::move(start) + input.tables[order[0]];
  for (size_t i = 1; i < order.size(); ++i) {
    product = std::move(product) + input.tables[order[i]];
  }
  return product;
}

}  // namespace natjoin
