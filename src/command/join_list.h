// The walk of the join list that the fold makes: the blocks each entry
// names, found among the blocks ordered by name, and the entries passed over
// because joining them again could not change the result. Not thread-safe.

#ifndef NATJOIN_COMMAND_JOIN_LIST_H_
#define NATJOIN_COMMAND_JOIN_LIST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "input/scan.h"

namespace natjoin::internal {

// The blocks of a layout ordered by name, each name's in file order: four
// bytes a block, where a table of names would take about a hundred. Views
// `blocks`, which must outlive it.
class BlocksByName {
 public:
  // Throws LimitExceeded when there are more blocks than four bytes number.
  explicit BlocksByName(const std::vector<BlockLayout>& blocks);

  // The blocks named `name`, in file order; empty when none is. The span
  // stays valid as long as this object.
  std::span<const uint32_t> Named(std::string_view name) const;

  // A number below size() that stands for the name of `named`, a non-empty
  // result of Named().
  size_t NumberOf(std::span<const uint32_t> named) const {
    return static_cast<size_t>(named.data() - order_.data());
  }

  size_t size() const { return order_.size(); }

 private:
  // Orders blocks, given by index, and names by name.
  struct ByName {
    const std::vector<BlockLayout>* blocks;

    std::string_view Of(uint32_t block) const { return (*blocks)[block].name; }
    std::string_view Of(std::string_view name) const { return name; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Of(a) < Of(b);
    }
  };

  ByName by_name_;
  std::vector<uint32_t> order_;
};

// Joins into the result, by `join`, each block that each entry of
// `layout`'s join list after the first names, in join-list order and each
// entry's blocks in file order. Returns true when some entry names a block.
//
// `join` returns true when the join is known to leave rows out only: the
// block adds no attribute and no two of its rows are alike, so that the
// rows left are those whose values match one of its rows. Once every block
// of a name did that, each row left matches one row of each again, as long
// as the result gains no attribute, which the blocks' attributes could
// match instead: an entry of that name is passed over while `width()`, the
// number of the result's attributes, is what it was then.
bool JoinEntries(const InputLayout& layout,
                 const std::function<size_t()>& width,
                 const std::function<bool(size_t)>& join);

}  // namespace natjoin::internal

#endif  // NATJOIN_COMMAND_JOIN_LIST_H_
