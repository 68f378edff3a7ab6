// The value store of the tables: values held compactly as 8-byte references
// (PackedValue) into append-only byte arenas.
//
// ByteArena holds bytes that never move. ValueStore keeps alive the arenas
// that a set of values points into: one arena it copies new bytes into, and
// arenas it shares read-only with other stores. ValueList is an ordered,
// growable list of values, with a store of its own for the bytes it copies.
//
// Arena bytes are never changed once written, and an arena that two stores
// share is appended to by neither: copying a store or a list shares the bytes
// already written, read-only, which behaves exactly like a deep copy, and
// copies of one store can be appended to concurrently.
//
// A std::string_view returned by ValueList::operator[] stays valid as long as
// the store that keeps its bytes alive; appending never moves bytes already
// stored.

#ifndef NATJOIN_TABLE_VALUE_LIST_H_
#define NATJOIN_TABLE_VALUE_LIST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/large_allocator.h"

namespace natjoin::internal {

// ByteArena holds immutable bytes in blocks that never move. New bytes are
// appended; bytes once appended stay at their address until the arena dies.
// Blocks start small and double up to 64 KiB, so that an arena costs about
// what it holds; a value longer than 16 KiB gets a block of its own.
class ByteArena {
 public:
  ByteArena() = default;
  // An arena whose first small block holds `first_block` bytes, up to the
  // largest block size.
  explicit ByteArena(size_t first_block);
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;

  // Takes ownership of `bytes` as one block and returns a view of it.
  std::string_view Adopt(LargeBuffer bytes);

  // Copies `bytes` into the arena and returns a view of the stored copy,
  // aligned to 8 bytes when `align` is set.
  std::string_view Store(std::string_view bytes, bool align = false);

  // The bytes of all blocks, used or not.
  size_t capacity() const { return capacity_; }

 private:
  friend class ValueStore;

  static constexpr size_t kFirstBlock = 64;
  static constexpr size_t kMaxBlock = size_t{64} << 10;

  std::vector<LargeBuffer> blocks_;
  char* tail_ = nullptr;  // free space in the newest small block
  size_t tail_free_ = 0;
  size_t capacity_ = 0;
  size_t next_block_ = kFirstBlock;  // size of the next small block
  // Set when a ValueStore that appends to the arena lets another share it;
  // from then on that store appends elsewhere. Atomic because stores share
  // an arena while other threads copy them.
  mutable std::atomic<bool> shared_{false};
};

// ValueStore keeps alive the bytes that values point into: the arena it
// copies new bytes into (its own) and the arenas it shares, each once.
class ValueStore {
 public:
  ValueStore() = default;
  // Shares every arena of `other`; neither store appends to them afterwards.
  ValueStore(const ValueStore& other);
  ValueStore& operator=(const ValueStore&) = delete;
  // A moved-from store is empty.
  ValueStore(ValueStore&& other) noexcept
      : own_(std::move(other.own_)),
        shared_(std::move(other.shared_)),
        shared_capacity_(std::exchange(other.shared_capacity_, 0)) {
    other.shared_.clear();
  }
  ValueStore& operator=(ValueStore&& other) noexcept {
    if (this != &other) {
      own_ = std::move(other.own_);
      shared_ = std::move(other.shared_);
      other.shared_.clear();
      shared_capacity_ = std::exchange(other.shared_capacity_, 0);
    }
    return *this;
  }

  // Copies `bytes` into the store's own arena, aligned to 8 bytes when
  // `align` is set, and returns the copy.
  std::string_view Store(std::string_view bytes, bool align = false);

  // Prepares for about `bytes` bytes to be stored, so that the store holds
  // little more than they take.
  void Reserve(size_t bytes);

  // Keeps `arena` alive as long as the store; null is ignored.
  void Share(std::shared_ptr<const ByteArena> arena);

  // Keeps every arena of `other` alive as long as this store.
  void ShareAll(const ValueStore& other);

  // The memory the store keeps alive: every arena's blocks, and a little
  // for each arena's bookkeeping.
  size_t held() const;

  bool empty() const { return own_ == nullptr && shared_.empty(); }

 private:
  using Arenas = std::vector<std::shared_ptr<const ByteArena>>;

  // Adds the arenas of `more` (sorted by address) to shared_.
  void Merge(const Arenas& more);
  // Makes own_ an arena that this store alone appends to.
  void RenewOwn(size_t first_block);

  std::shared_ptr<ByteArena> own_;  // null until the first copy
  Arenas shared_;                   // sorted by address, each once
  size_t shared_capacity_ = 0;      // of shared_, when each was shared
};

// A value packed into 8 bytes: the address of its first byte in the low 48
// bits and its length in the high 16. A value of kLongValue bytes or more is
// packed as the address of a LongValue record with the length kLongValue.
using PackedValue = uint64_t;

class ValueList {
 public:
  using Packed = std::vector<PackedValue, LargeAllocator<PackedValue>>;

  ValueList() = default;
  // Copies every string of `values` into the list's store.
  explicit ValueList(const std::vector<std::string>& values);

  // A copy has the same values and shares the bytes of `other`.
  ValueList(const ValueList& other);
  ValueList& operator=(const ValueList& other);
  ValueList(ValueList&&) noexcept = default;
  ValueList& operator=(ValueList&&) noexcept = default;

  size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  std::string_view operator[](size_t i) const { return Unpack(packed_[i]); }
  const Packed& packed() const { return packed_; }

  // Appends a copy of `value`.
  void Append(std::string_view value);

  // Appends `value` without copying its bytes.
  // REQUIRES: the bytes of `value` are kept alive by an arena this list
  // shares, through ShareStorageOf() or ShareArena().
  void AppendShared(std::string_view value) {
    packed_.push_back(value.size() < kLongValue
                          ? Pack(value.data(), value.size())
                          : PackLong(value, &OwnStore()));
  }

  // Appends a value packed by PackCopy() or PackView(), or taken from
  // packed() of a list, whose bytes this list's store or its owner keeps
  // alive. Does not throw when Reserve() or ReserveMore() made room for it.
  void AppendPacked(PackedValue value) { packed_.push_back(value); }

  // Lets this list's values point into the bytes that `other` points into.
  void ShareStorageOf(const ValueList& other);
  void ShareArena(std::shared_ptr<const ByteArena> arena);

  void Reserve(size_t n) { packed_.reserve(n); }
  // Makes room for `n` more values, growing the capacity geometrically.
  void ReserveMore(size_t n);

  // Returns the values as separate strings, first value first.
  std::vector<std::string> ToStrings() const;

  // The store that keeps the list's bytes alive; null when the list has
  // none, as inside a table, whose own store keeps its columns' bytes.
  const ValueStore* store() const { return store_.get(); }
  // Lets go of the store: the values' bytes must be kept alive elsewhere.
  void DropStore() noexcept { store_.reset(); }

  // Copies `value` into `store` and returns it packed.
  static PackedValue PackCopy(std::string_view value, ValueStore* store);

  // Packs `value` without copying its bytes; a long value's record goes into
  // `store`. The bytes of `value` must outlive the packed value.
  static PackedValue PackView(std::string_view value, ValueStore* store) {
    return value.size() < kLongValue ? Pack(value.data(), value.size())
                                     : PackLong(value, store);
  }

  // True when a value of `size` bytes is packed as its address, without a
  // record in a store.
  static bool PacksInPlace(size_t size) { return size < kLongValue; }

  // The bytes that PackCopy() stores for `value`, its record included.
  static size_t Footprint(std::string_view value) {
    return value.size() < kLongValue ? value.size()
                                     : value.size() + sizeof(LongValue);
  }

  static std::string_view Unpack(PackedValue value) {
    const size_t size = value >> kAddressBits;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address was packed here.
    const char* data = reinterpret_cast<const char*>(value & kAddressMask);
    if (size != kLongValue) return {data, size};
    const auto* record = reinterpret_cast<const LongValue*>(data);  // NOLINT
    return {record->data, record->size};
  }

 private:
  static constexpr int kAddressBits = 48;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << kAddressBits) - 1;
  static constexpr size_t kLongValue = 0xFFFF;

  struct LongValue {
    const char* data;
    size_t size;
  };

  // Packs `data` and `size`. REQUIRES: size < kLongValue.
  static PackedValue Pack(const char* data, size_t size) {
    const auto address = reinterpret_cast<uintptr_t>(data);
    if (address > kAddressMask) ThrowAddressTooWide();
    return address | (static_cast<PackedValue>(size) << kAddressBits);
  }
  [[noreturn]] static void ThrowAddressTooWide();
  static PackedValue PackLong(std::string_view value, ValueStore* store);
  ValueStore& OwnStore();

  Packed packed_;
  std::unique_ptr<ValueStore> store_;  // null until the list needs one
};

}  // namespace natjoin::internal

#endif  // NATJOIN_TABLE_VALUE_LIST_H_
