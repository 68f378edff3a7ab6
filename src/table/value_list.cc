/*
 * Appending a value copies its bytes through the list's store into the one arena that store may
 * still write, then packs address and length into 8 bytes. Copying a list copies those packed
 * words unchanged and shares the arenas behind them, which flags the source's own arena. The
 * source's next non-empty Store(), or its next Reserve(), sees the flag and starts a fresh arena.
 * Shared arenas are kept sorted by address, so joining two sets takes one linear merge.
 */
#include "table/value_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "util/limit.h"

namespace natjoin::internal {

namespace {

// What one arena costs beyond its blocks: the arena itself, its control
// block and its place in a store's list, rounded up.
constexpr size_t kArenaBookkeeping = 128;

bool Before(const std::shared_ptr<const ByteArena>& a,
            const std::shared_ptr<const ByteArena>& b) {
  // std::less orders unrelated pointers consistently, which the built-in < does not promise;
  // Merge() depends on that order.
  return std::less<>()(a.get(), b.get());
}

}  // namespace

ByteArena::ByteArena(size_t first_block)
    : next_block_(std::clamp(first_block, kFirstBlock, kMaxBlock)) {}

// Leaves tail_ and tail_free_ alone, so the current small block goes on filling after a large one
// is added.
std::string_view ByteArena::Adopt(LargeBuffer bytes) {
  blocks_.push_back(std::move(bytes));
  const LargeBuffer& block = blocks_.back();
  capacity_ += block.size();
  return {block.data(), block.size()};
}

std::string_view ByteArena::Store(std::string_view bytes, bool align) {
  if (bytes.empty()) return {};
  if (align) {
    // Bytes to the next multiple of 8: an address ending at remainder 5 skips 3, an aligned one
    // skips (8 - 0) % 8 = 0.
    const size_t skip = (8 - reinterpret_cast<uintptr_t>(tail_) % 8) % 8;
    if (skip <= tail_free_) {
      tail_ += skip;
      tail_free_ -= skip;
    } else {
      // No room to align here, so zero free space forces a new block below, whose start is
      // aligned.
      tail_free_ = 0;
    }
  }
  if (bytes.size() > tail_free_) {
    if (bytes.size() > kMaxBlock / 4) {
      LargeBuffer block(bytes.size());
      std::memcpy(block.data(), bytes.data(), bytes.size());
      return Adopt(std::move(block));
    }
    // With next_block_ at 64, a 100-byte value gets a block of exactly 100, and the next block is
    // 128.
    const size_t size = std::max(next_block_, bytes.size());
    blocks_.emplace_back(size);
    tail_ = blocks_.back().data();
    tail_free_ = size;
    capacity_ += size;
    next_block_ = std::min(2 * next_block_, kMaxBlock);
  }
  char* stored = tail_;
  std::memcpy(stored, bytes.data(), bytes.size());
  tail_ += bytes.size();
  tail_free_ -= bytes.size();
  return {stored, bytes.size()};
}

ValueStore::ValueStore(const ValueStore& other) { ShareAll(other); }

std::string_view ValueStore::Store(std::string_view bytes, bool align) {
  if (bytes.empty()) return {};
  if (own_ == nullptr || own_->shared_.load(std::memory_order_relaxed)) {
    RenewOwn(0);
  }
  return own_->Store(bytes, align);
}

void ValueStore::Reserve(size_t bytes) {
  if (own_ == nullptr || own_->shared_.load(std::memory_order_relaxed) ||
      own_->capacity() == 0) {
    RenewOwn(bytes);
  }
}

void ValueStore::RenewOwn(size_t first_block) {
  auto fresh = std::make_shared<ByteArena>(first_block);
  // Values already packed still point into the old arena, so it moves to shared_ before own_ is
  // replaced. One without blocks is simply dropped.
  if (own_ != nullptr && own_->capacity() > 0) Merge({own_});
  own_ = std::move(fresh);
}

void ValueStore::Share(std::shared_ptr<const ByteArena> arena) {
  if (arena == nullptr || arena == own_) return;
  Merge({std::move(arena)});
}

void ValueStore::ShareAll(const ValueStore& other) {
  if (&other == this) return;
  Arenas theirs;
  theirs.reserve(other.shared_.size() + 1);
  for (const auto& arena : other.shared_) {
    // Listing own_ here too would make held() count it twice.
    if (arena != own_) theirs.push_back(arena);
  }
  if (other.own_ != nullptr && other.own_ != own_) {
    theirs.insert(
        std::upper_bound(theirs.begin(), theirs.end(), other.own_, Before),
        other.own_);
  }
  Merge(theirs);
  // Neither store may append to the arena now that both hold it.
  if (other.own_ != nullptr) {
    other.own_->shared_.store(true, std::memory_order_relaxed);
  }
}

// Both inputs must be sorted by Before(). Merging {A, C} with {B, C} gives {A, B, C} and adds only
// B's capacity. The result is built aside and swapped in, so a failed allocation leaves shared_ as
// it was.
void ValueStore::Merge(const Arenas& more) {
  Arenas merged;
  merged.reserve(shared_.size() + more.size());
  size_t added = 0;
  auto a = shared_.begin();
  auto b = more.begin();
  while (a != shared_.end() || b != more.end()) {
    if (b == more.end() || (a != shared_.end() && Before(*a, *b))) {
      merged.push_back(*a++);
    } else if (a == shared_.end() || Before(*b, *a)) {
      added += (*b)->capacity();
      merged.push_back(*b++);
    } else {  // held already
      merged.push_back(*a++);
      ++b;
    }
  }
  shared_.swap(merged);
  shared_capacity_ += added;
}

size_t ValueStore::held() const {
  const size_t arenas = shared_.size() + (own_ != nullptr ? 1 : 0);
  return shared_capacity_ + (own_ != nullptr ? own_->capacity() : 0) +
         arenas * kArenaBookkeeping;
}

ValueList::ValueList(const std::vector<std::string>& values) {
  packed_.reserve(values.size());
  for (const std::string& value : values) Append(value);
}

ValueList::ValueList(const ValueList& other)
    : packed_(other.packed_),
      store_(other.store_ != nullptr
                 ? std::make_unique<ValueStore>(*other.store_)
                 : nullptr) {}

ValueList& ValueList::operator=(const ValueList& other) {
  if (this != &other) {
    // Copying first means that a throw leaves this list unchanged.
    ValueList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void ValueList::ThrowAddressTooWide() {
  throw LimitExceeded("a value is stored at an address wider than 48 bits");
}

ValueStore& ValueList::OwnStore() {
  if (store_ == nullptr) store_ = std::make_unique<ValueStore>();
  return *store_;
}

// Stores only the record, not the value's bytes. It must be aligned because Unpack() reads it
// through a LongValue pointer.
PackedValue ValueList::PackLong(std::string_view value, ValueStore* store) {
  const LongValue record{value.data(), value.size()};
  const std::string_view stored = store->Store(
      std::string_view(reinterpret_cast<const char*>(&record), sizeof(record)),
      /*align=*/true);
  return Pack(stored.data(), kLongValue);
}

PackedValue ValueList::PackCopy(std::string_view value, ValueStore* store) {
  // A long value takes two stores, its bytes and then its record; an empty one takes none.
  return PackView(store->Store(value), store);
}

void ValueList::Append(std::string_view value) {
  packed_.push_back(PackCopy(value, &OwnStore()));
}

void ValueList::ReserveMore(size_t n) {
  if (packed_.capacity() - packed_.size() >= n) return;
  // Doubling keeps repeated small calls from reallocating each time: a full list of 100 grows to
  // 200 for n = 1, to 400 for n = 300.
  packed_.reserve(std::max(packed_.size() + n, 2 * packed_.capacity()));
}

void ValueList::ShareArena(std::shared_ptr<const ByteArena> arena) {
  if (arena == nullptr) return;
  OwnStore().Share(std::move(arena));
}

void ValueList::ShareStorageOf(const ValueList& other) {
  if (&other == this || other.store_ == nullptr) return;
  OwnStore().ShareAll(*other.store_);
}

std::vector<std::string> ValueList::ToStrings() const {
  std::vector<std::string> strings;
  strings.reserve(packed_.size());
  for (PackedValue value : packed_) strings.emplace_back(Unpack(value));
  return strings;
}

}  // namespace natjoin::internal
