// ValueList is the value store of one table column: an ordered, growable list
// of byte strings, held compactly as 8-byte references into shared,
// append-only byte arenas instead of one heap string per value.
//
// A ValueList owns its views and a share of every arena its views point into,
// so its values stay valid as long as the list (or any copy of it) lives.
// Arena bytes are never changed once written: copying a ValueList copies the
// references and shares the bytes already written, read-only, which behaves
// exactly like a deep copy. Each list appends into an arena of its own, never
// into one it shares, so copies of one list can be appended to concurrently.
//
// A std::string_view returned by operator[] stays valid until the list is
// destroyed or assigned to; appending never moves bytes already stored.

#ifndef NATJOIN_TABLE_VALUE_LIST_H_
#define NATJOIN_TABLE_VALUE_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "table/large_allocator.h"

namespace natjoin {

// ByteArena holds immutable bytes in blocks that never move. New bytes are
// appended; bytes once appended stay at their address until the arena dies.
class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;

  // Takes ownership of `bytes` as one block and returns a view of it.
  std::string_view Adopt(LargeBuffer bytes);

  // Copies `bytes` into the arena and returns a view of the stored copy,
  // aligned to 8 bytes when `align` is set.
  std::string_view Store(std::string_view bytes, bool align = false);

 private:
  std::vector<LargeBuffer> blocks_;
  char* tail_ = nullptr;  // free space in the newest small block
  size_t tail_free_ = 0;
};

// A value packed into 8 bytes: the address of its first byte in the low 48
// bits and its length in the high 16. A value of kLongValue bytes or more is
// packed as the address of a LongValue record with the length kLongValue.
using PackedValue = uint64_t;

class ValueList {
 public:
  using Packed = std::vector<PackedValue, LargeAllocator<PackedValue>>;

  ValueList() = default;
  // Copies every string of `values` into storage owned by the list.
  explicit ValueList(const std::vector<std::string>& values);

  // A copy shares the bytes of `other` and appends into an arena of its own.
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

  // Copies `value` into storage owned by the list and returns it packed for
  // AppendPacked(), without appending it. The list's values do not change.
  PackedValue Store(std::string_view value);

  // Appends `value` without copying its bytes.
  // REQUIRES: the bytes of `value` are kept alive by an arena this list
  // shares, through ShareStorageOf() or ShareArena().
  void AppendShared(std::string_view value) {
    packed_.push_back(PackView(value));
  }

  // Appends a value returned by Store() or taken from packed() of a list
  // whose storage this list shares (see ShareStorageOf()). Does not throw
  // when ReserveMore() made room for it.
  void AppendPacked(PackedValue value) { packed_.push_back(value); }

  // Lets this list's values point into the bytes that `other` points into.
  void ShareStorageOf(const ValueList& other);
  void ShareArena(std::shared_ptr<const ByteArena> arena);

  void Reserve(size_t n) { packed_.reserve(n); }
  // Makes room for `n` more values, growing the capacity geometrically.
  void ReserveMore(size_t n);

  // Returns the values as separate strings, first value first.
  std::vector<std::string> ToStrings() const;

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
  // Packs a view of bytes that stay valid as long as the list.
  PackedValue PackView(std::string_view value) {
    return value.size() < kLongValue ? Pack(value.data(), value.size())
                                     : PackLong(value);
  }
  PackedValue PackLong(std::string_view value);
  ByteArena& OwnArena();

  Packed packed_;
  std::vector<std::shared_ptr<const ByteArena>> shared_;
  std::shared_ptr<ByteArena> own_;  // arena that Append() copies into
};

}  // namespace natjoin

#endif  // NATJOIN_TABLE_VALUE_LIST_H_
