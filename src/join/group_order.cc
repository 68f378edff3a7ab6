#include "join/group_order.h"

#include <cstring>
#include <string_view>

#include "util/prefetch.h"

namespace natjoin::internal {

const PackedValue* GroupOrderCopy::AddColumn(const PackedValue* column,
                                             const uint32_t* rows,
                                             size_t count) {
  size_t total = 0;
  for (size_t r = 0; r < count; ++r) {
    const size_t size = ValueList::Unpack(column[r]).size();
    if (ValueList::PacksInPlace(size)) total += size;
  }
  LargeBuffer bytes(total);
  ValueList::Packed copy(count);
  // The rows are read in stages: where row i + kRowAhead's value is starts
  // loading, then the bytes of row i + kBytesAhead, while row i is copied.
  constexpr size_t kRowAhead = 32;
  constexpr size_t kBytesAhead = 16;
  char* end = bytes.data();
  for (size_t i = 0; i < count; ++i) {
    if (i + kRowAhead < count) PrefetchLine(&column[rows[i + kRowAhead]]);
    if (i + kBytesAhead < count) {
      PrefetchLine(ValueList::Unpack(column[rows[i + kBytesAhead]]).data());
    }
    const PackedValue packed = column[rows[i]];
    const std::string_view value = ValueList::Unpack(packed);
    if (!ValueList::PacksInPlace(value.size())) {
      copy[i] = packed;
      continue;
    }
    if (!value.empty()) std::memcpy(end, value.data(), value.size());
    copy[i] = ValueList::PackView(std::string_view(end, value.size()), nullptr);
    end += value.size();
  }
  columns_.push_back(std::move(copy));
  bytes_.push_back(std::move(bytes));
  return columns_.back().data();
}

}  // namespace natjoin::internal
