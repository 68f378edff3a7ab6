// KeyIndex finds the rows of a table whose key values equal a given key.
//
// It indexes one table's rows by the values of some of its columns (the
// key). Rows with equal keys form a group, and a group lists its rows in row
// order, so a probe gives the matching rows in the order a nested loop over
// the table would meet them. The index reads the key columns it was built on
// and never copies a value; they must outlive it and stay unchanged.
//
// The index is an open-addressing table of groups, hashed first by the fast
// Hash() under the process's random seed. Its work stays linear in the rows
// whatever the keys. A build that walks past too many slots for one row, or
// compares a row's key with too many unequal keys (kLimits), starts again
// with SipHash24() under a fresh random 128-bit key: the keys are fixed
// before the key is drawn, and to anyone who does not know it their hashes
// are independent random numbers, so the limits are passed only by chance,
// with negligible probability. Should it happen, the build starts again
// under another key, up to kKeyedBuilds times, the last time without
// limits. So keys made to collide under Hash() in every seed cost at most
// one cut-short build; and in every finished index, each hash value is
// shared by at most four groups or is unpredictable, so a probe compares
// its key with a few keys and walks a run of slots as short as random
// hashes give. Every probe must use HashOf(), the hash the index was
// finally built with. An index small enough to stay in the caches, of one
// key column, keeps each group's key as a word when it is shorter than 8
// bytes, which a probe of such a key compares instead of the table's bytes.
//
// Not thread-safe for building; a built index may be probed concurrently.

#ifndef NATJOIN_JOIN_KEY_INDEX_H_
#define NATJOIN_JOIN_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "table/value_list.h"
#include "util/hash.h"
#include "util/large_allocator.h"
#include "util/prefetch.h"

namespace natjoin::internal {

class KeyIndex {
 public:
  // The largest number of rows an index holds.
  static constexpr size_t kMaxRows = 0xFFFFFFFE;

  // Throws LimitExceeded for a table of more than kMaxRows rows.
  [[noreturn]] static void ThrowTooManyRows();

  // The rows of one group: `count` rows, the first being `first`; the rest
  // follow `first` in `rest` when count > 1.
  struct Group {
    uint32_t first = 0;
    uint32_t count = 0;
    const uint32_t* rest = nullptr;

    // Row i of the group. A group without `rest` is a run of rows from
    // `first` on.
    uint32_t Row(uint32_t i) const {
      return rest == nullptr ? first + i : (i == 0 ? first : rest[i - 1]);
    }
  };

  // Indexes rows 0 to `rows` - 1 by the values of `key`, one column's
  // values per entry. Throws LimitExceeded when rows > kMaxRows.
  // REQUIRES: !key.empty(), and every column of `key` holds at least `rows`
  // values.
  KeyIndex(std::vector<const PackedValue*> key, size_t rows);

  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // The hash of a key given as one value per key column, by the hash the
  // index was built with.
  uint64_t HashOf(const std::string_view* key) const {
    return key_.size() == 1 ? hash_(key[0]) : HashKey(key);
  }

  // Starts loading the memory a Find() or Guess() with this hash reads
  // first.
  void Prefetch(uint64_t hash) const { PrefetchLine(&slots_[Home(hash)]); }

  // The group a Find() with this hash compares its key with first: that of
  // the first slot of its walk that is empty or has a matching tag;
  // kNoGroup when that slot is empty, and Find() finds nothing. Reads the
  // slots only, so that a probe can start loading the group's rows before
  // it compares keys. While no key repeats, group g is row g.
  static constexpr uint32_t kNoGroup = 0xFFFFFFFF;
  uint32_t Guess(uint64_t hash) const {
    for (size_t i = Home(hash);; i = Next(i)) {
      const Slot& slot = slots_[i];
      if (slot.group == kEmpty || slot.tag == Tag(hash)) return slot.group;
    }
  }

  // Start loading the first key of the group `guess`, which Guess() gave:
  // PrefetchGuess() first, then PrefetchGuessedKey() once that has arrived.
  void PrefetchGuess(uint32_t guess) const;
  void PrefetchGuessedKey(uint32_t guess) const;

  // Find() for a key whose Guess() gave `guess`: the guessed group when its
  // key equals `key`, else what a walk on finds.
  // REQUIRES: hash == HashOf(key), guess == Guess(hash)
  Group FindGuessed(uint32_t guess, uint64_t hash,
                    const std::string_view* key) const;

  // Returns the group of rows whose key equals `key`; count 0 when none.
  // REQUIRES: hash == HashOf(key)
  Group Find(uint64_t hash, const std::string_view* key) const;

  // True when no two indexed rows have equal keys.
  bool AllKeysDistinct() const { return group_begin_.empty(); }

  // Once some key repeats: every indexed row, group after group, each
  // group's rows in row order.
  // REQUIRES: !AllKeysDistinct()
  const uint32_t* RowsByGroup() const { return rows_.data(); }

  // The number of groups, once some key repeats.
  // REQUIRES: !AllKeysDistinct()
  size_t GroupCount() const { return group_begin_.size() - 1; }

  // `group`, found by Find(), with its rows numbered by their place in
  // RowsByGroup(): a run from the place of its first row.
  // REQUIRES: !AllKeysDistinct()
  Group InGroupOrder(const Group& group) const {
    if (group.count == 0) return group;
    const auto begin = static_cast<uint32_t>(group.rest - rows_.data()) - 1;
    return Group{begin, group.count, nullptr};
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t group;  // kEmpty for an empty slot
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  static_assert(kEmpty == kNoGroup, "Guess() gives an empty slot's group");
  static constexpr size_t kFirstSlots = size_t{1} << 15;

  // The limits of a build: the slots one row may walk past, and the unequal
  // keys compared in all. A row is compared with every group before it of
  // equal hash, so within 8 compares at most four groups share a hash.
  // Random keys stay far below both: a build of 4 million walks past at
  // most about 60 slots for a row, and meets an unequal key of equal tag
  // once in 2^32 slots walked.
  struct Limits {
    size_t walk;
    size_t unequal_compares;
  };
  static constexpr Limits kLimits = {256, 8};
  static constexpr Limits kNoLimits = {SIZE_MAX, SIZE_MAX};
  // The most rows of an index that keeps its groups' codes.
  static constexpr size_t kMostCodedRows = size_t{1} << 16;
  // The most builds with SipHash24(), each under a new key.
  static constexpr int kKeyedBuilds = 3;

  // The hash of one key value: Hash() under the process's seed until a
  // build passes its limits, then SipHash24() under a random key.
  struct ValueHash {
    bool keyed = false;
    uint64_t seed = 0;
    SipKey key;

    uint64_t operator()(std::string_view value) const {
      return keyed ? SipHash24(value, key) : Hash(value, seed);
    }
  };

  // The groups found while the index is built. Until some key repeats,
  // group g is row g and nothing is stored.
  struct Groups {
    uint32_t count = 0;
    bool repeats = false;
    size_t unequal_compares = 0;  // keys found unequal after equal tags
    // The low half of each group's hash (its slot holds the high half), to
    // place the groups again when the slots grow; not kept once the slots
    // have the most room they get.
    bool slots_final = false;
    std::vector<uint32_t, LargeAllocator<uint32_t>> low_hashes;
    std::vector<uint32_t> first_rows;  // of each group, once keys repeat
    std::vector<uint32_t, LargeAllocator<uint32_t>> group_of;  // each row's
    // Once keys repeat, for a key of one column: each group's ShortCode(),
    // so that a row is compared with a group without reading the bytes of
    // the group's first row, which lie anywhere.
    bool coded = false;
    std::vector<uint64_t, LargeAllocator<uint64_t>> codes;

    uint32_t FirstRow(uint32_t g) const { return repeats ? first_rows[g] : g; }
    // Stores what was implied so far: rows before `row` were groups of one.
    // `column` is the key's column when it has one, else null.
    void StartRepeats(uint32_t row, size_t rows, const PackedValue* column);
  };

  // A value shorter than 8 bytes as one word, its bytes and its length;
  // kLongCode for a longer one. Equal short values have equal codes, and
  // a short value's code differs from every other value's.
  static constexpr uint64_t kLongCode = ~uint64_t{0};
  static uint64_t ShortCode(std::string_view value);

  static uint32_t Tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  // The slot a walk for `hash` starts at: the low half of the hash, which
  // the tag leaves out, scaled to the number of slots, so that slots of any
  // number take hashes evenly.
  size_t Home(uint64_t hash) const {
    __extension__ using Wide = unsigned __int128;
    return static_cast<size_t>((Wide{hash & 0xFFFFFFFF} * capacity_) >> 32);
  }
  // The slot after `i` in a walk, the last one followed by the first.
  size_t Next(size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }
  // Builds the index of rows 0 to `rows` - 1 with hash_. Returns false, the
  // index unfinished, when the build would pass `limits`.
  bool Build(size_t rows, const Limits& limits);
  // The key of an indexed row: key[i] is its value in key column i.
  struct RowKey {
    const std::vector<const PackedValue*>& columns;
    size_t row;
    std::string_view operator[](size_t i) const {
      return ValueList::Unpack(columns[i][row]);
    }
  };
  // The hash of a key given as one value per key column: a pointer to the
  // values, or a RowKey.
  template <typename Key>
  uint64_t HashKey(const Key& key) const;
  // True when `row`'s key equals `key`.
  template <typename Key>
  bool RowMatches(uint32_t row, const Key& key) const;
  // Returns the group of `row`, adding a group for it when its key is new;
  // kEmpty when finding it would pass `limits`.
  uint32_t FindOrAddGroup(uint32_t row, uint64_t hash, const Limits& limits,
                          Groups* groups);
  void LayOutGroups(const Groups& groups);
  // Keeps each group's ShortCode() in codes_ when the index is of one
  // column and at most kMostCodedRows rows; clears codes_ otherwise.
  void KeepCodes(Groups* groups, size_t rows);
  // Gives the slots room for more groups, up to `most` slots.
  void GrowSlots(const Groups& groups, size_t most);
  void SetCapacity(size_t capacity);
  uint32_t FirstRow(uint32_t group) const;
  Group GroupRows(uint32_t group) const;

  std::vector<const PackedValue*> key_;
  ValueHash hash_;
  std::vector<Slot, LargeAllocator<Slot>> slots_;
  size_t capacity_ = 0;  // slots_.size(), kept for the walks
  // Present only when some key repeats: group g's rows are
  // rows_[group_begin_[g]] to rows_[group_begin_[g + 1] - 1]. Otherwise
  // group g is row g.
  std::vector<uint32_t, LargeAllocator<uint32_t>> group_begin_;
  std::vector<uint32_t, LargeAllocator<uint32_t>> rows_;
  // Each group's ShortCode(), when KeepCodes() keeps them.
  std::vector<uint64_t, LargeAllocator<uint64_t>> codes_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_JOIN_KEY_INDEX_H_
