#include "driver/evaluate.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace natjoin {

Table EvaluateJoins(ParsedInput& input) {
  std::unordered_map<std::string_view, std::vector<size_t>> blocks_named;
  for (size_t k = 0; k < input.names.size(); ++k) {
    blocks_named[input.names[k]].push_back(k);
  }
  const Table* running = &input.tables[input.start];
  Table product;
  for (size_t e = 1; e < input.join_list.size(); ++e) {
    const auto found = blocks_named.find(input.join_list[e]);
    if (found == blocks_named.end()) continue;
    for (size_t k : found->second) {
      if (running == &product) {
        product = std::move(product) + input.tables[k];
      } else {
        product = *running + input.tables[k];
        running = &product;
      }
    }
  }
  if (running == &product) return product;
  return std::move(input.tables[input.start]);
}

}  // namespace natjoin
