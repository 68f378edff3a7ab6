#include "table/value_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "table/limit.h"

namespace natjoin {

namespace {

constexpr size_t kBlockSize = size_t{64} << 10;

}  // namespace

std::string_view ByteArena::Adopt(LargeBuffer bytes) {
  blocks_.push_back(std::move(bytes));
  const LargeBuffer& block = blocks_.back();
  return {block.data(), block.size()};
}

std::string_view ByteArena::Store(std::string_view bytes, bool align) {
  if (bytes.empty()) return {};
  if (align) {
    const size_t skip = (8 - reinterpret_cast<uintptr_t>(tail_) % 8) % 8;
    if (skip <= tail_free_) {
      tail_ += skip;
      tail_free_ -= skip;
    } else {
      tail_free_ = 0;
    }
  }
  if (bytes.size() > tail_free_) {
    if (bytes.size() > kBlockSize / 4) {
      LargeBuffer block(bytes.size());
      std::memcpy(block.data(), bytes.data(), bytes.size());
      return Adopt(std::move(block));
    }
    blocks_.emplace_back(kBlockSize);
    tail_ = blocks_.back().data();
    tail_free_ = kBlockSize;
  }
  char* stored = tail_;
  std::memcpy(stored, bytes.data(), bytes.size());
  tail_ += bytes.size();
  tail_free_ -= bytes.size();
  return {stored, bytes.size()};
}

ValueList::ValueList(const std::vector<std::string>& values) {
  packed_.reserve(values.size());
  for (const std::string& value : values) Append(value);
}

ValueList::ValueList(const ValueList& other)
    : packed_(other.packed_), shared_(other.shared_) {
  ShareArena(other.own_);
}

ValueList& ValueList::operator=(const ValueList& other) {
  if (this != &other) {
    ValueList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void ValueList::ThrowAddressTooWide() {
  throw LimitExceeded("a value is stored at an address wider than 48 bits");
}

ByteArena& ValueList::OwnArena() {
  if (own_ == nullptr) own_ = std::make_shared<ByteArena>();
  return *own_;
}

PackedValue ValueList::PackLong(std::string_view value) {
  const LongValue record{value.data(), value.size()};
  const std::string_view stored = OwnArena().Store(
      std::string_view(reinterpret_cast<const char*>(&record), sizeof(record)),
      /*align=*/true);
  return Pack(stored.data(), kLongValue);
}

PackedValue ValueList::Store(std::string_view value) {
  return PackView(OwnArena().Store(value));
}

void ValueList::Append(std::string_view value) { AppendPacked(Store(value)); }

void ValueList::ReserveMore(size_t n) {
  if (packed_.capacity() - packed_.size() >= n) return;
  packed_.reserve(std::max(packed_.size() + n, 2 * packed_.capacity()));
}

void ValueList::ShareArena(std::shared_ptr<const ByteArena> arena) {
  if (arena == nullptr || arena == own_) return;
  if (std::find(shared_.begin(), shared_.end(), arena) != shared_.end()) return;
  shared_.push_back(std::move(arena));
}

void ValueList::ShareStorageOf(const ValueList& other) {
  if (&other == this) return;
  for (const auto& arena : other.shared_) ShareArena(arena);
  ShareArena(other.own_);
}

std::vector<std::string> ValueList::ToStrings() const {
  std::vector<std::string> strings;
  strings.reserve(packed_.size());
  for (PackedValue value : packed_) strings.emplace_back(Unpack(value));
  return strings;
}

}  // namespace natjoin
