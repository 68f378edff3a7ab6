#include "join/key_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/hash.h"
#include "util/limit.h"

namespace natjoin::internal {

namespace {

template <typename Word>
Word LoadWord(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// True when the n bytes at a and b are equal, for 4 <= n <= 2 *
// sizeof(Word): the first and the last word of each, which overlap when n
// is less than two words.
template <typename Word>
bool TwoWordsEqual(const char* a, const char* b, size_t n) {
  const size_t last = n - sizeof(Word);
  return ((LoadWord<Word>(a) ^ LoadWord<Word>(b)) |
          (LoadWord<Word>(a + last) ^ LoadWord<Word>(b + last))) == 0;
}

// Byte equality, inline for the short values that keys usually are.
inline bool BytesEqual(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8) {
    if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    return TwoWordsEqual<uint64_t>(a.data(), b.data(), n);
  }
  if (n >= 4) return TwoWordsEqual<uint32_t>(a.data(), b.data(), n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

void KeyIndex::ThrowTooManyRows() {
  throw LimitExceeded("a table has more than " + std::to_string(kMaxRows) +
                      " rows");
}

KeyIndex::KeyIndex(std::vector<const PackedValue*> key, size_t rows)
    : key_(std::move(key)) {
  if (rows > kMaxRows) ThrowTooManyRows();
  hash_.seed = ProcessSeed();
  if (Build(rows, kLimits)) return;
  hash_.keyed = true;
  for (int build = 1;; ++build) {
    hash_.key = RandomSipKey();
    if (Build(rows, build < kKeyedBuilds ? kLimits : kNoLimits)) return;
  }
}

bool KeyIndex::Build(size_t rows, const Limits& limits) {
  // Slots for at most half as many groups as they hold: few at first, since
  // keys may repeat, and more as groups are found.
  const size_t most = std::max<size_t>(16, rows * 2);
  SetCapacity(std::min(most, kFirstSlots));
  Groups groups;
  groups.slots_final = slots_.size() == most;
  // A pipeline over the rows: row r + 24 has its slot loaded, row r + 12
  // the first key of the group its slot guesses, row r + 6 that key's
  // bytes, while row r is added.
  constexpr size_t kRing = 32;
  constexpr size_t kSlotAhead = 24;
  constexpr size_t kRowAhead = 12;
  constexpr size_t kBytesAhead = 6;
  uint64_t hashes[kRing];
  const auto guess_first_row = [&](size_t r) -> const PackedValue* {
    const uint32_t group = Guess(hashes[r % kRing]);
    if (group == kEmpty) return nullptr;
    return &key_[0][groups.FirstRow(group)];
  };
  const auto guess_code = [&](size_t r) -> const uint64_t* {
    const uint32_t group = Guess(hashes[r % kRing]);
    return group == kEmpty ? nullptr : &groups.codes[group];
  };
  for (size_t r = 0; r < rows && r < kSlotAhead; ++r) {
    hashes[r % kRing] = HashKey(RowKey{key_, r});
    Prefetch(hashes[r % kRing]);
  }
  for (size_t r = 0; r < rows; ++r) {
    if (r + kSlotAhead < rows) {
      hashes[(r + kSlotAhead) % kRing] = HashKey(RowKey{key_, r + kSlotAhead});
      Prefetch(hashes[(r + kSlotAhead) % kRing]);
    }
    if (r + kRowAhead < rows && groups.coded) {
      if (const uint64_t* code = guess_code(r + kRowAhead)) {
        PrefetchLine(code);
      }
    } else if (r + kRowAhead < rows) {
      if (const PackedValue* first = guess_first_row(r + kRowAhead)) {
        PrefetchLine(first);
      }
    }
    if (r + kBytesAhead < rows && !groups.coded) {
      if (const PackedValue* first = guess_first_row(r + kBytesAhead)) {
        PrefetchLine(ValueList::Unpack(*first).data());
      }
    }
    const auto row = static_cast<uint32_t>(r);
    const uint32_t group =
        FindOrAddGroup(row, hashes[r % kRing], limits, &groups);
    if (group == kEmpty) return false;
    if (groups.count * size_t{2} > slots_.size()) {
      GrowSlots(groups, most);
      groups.slots_final = slots_.size() == most;
    }
    if (group != row && !groups.repeats) {
      groups.StartRepeats(row, rows, key_.size() == 1 ? key_[0] : nullptr);
    }
    if (groups.repeats) groups.group_of[r] = group;
  }
  if (groups.repeats) LayOutGroups(groups);
  KeepCodes(&groups, rows);
  return true;
}

void KeyIndex::SetCapacity(size_t capacity) {
  slots_.assign(capacity, Slot{0, kEmpty});
  capacity_ = capacity;
}

void KeyIndex::GrowSlots(const Groups& groups, size_t most) {
  const std::vector<Slot, LargeAllocator<Slot>> old = std::move(slots_);
  // While every key so far is new, the slots grow at once to what distinct
  // keys need: rehashing on the way costs more than the room saved.
  SetCapacity(groups.repeats ? std::min(old.size() * 4, most) : most);
  for (const Slot& slot : old) {
    if (slot.group == kEmpty) continue;
    const uint64_t hash =
        uint64_t{slot.tag} << 32 | groups.low_hashes[slot.group];
    size_t i = Home(hash);
    while (slots_[i].group != kEmpty) i = Next(i);
    slots_[i] = slot;
  }
}

// Lays each group's rows out together, in row order. Each row is stored at
// a place anywhere in rows_, so the place of the row kAhead rows on starts
// loading while a row is stored (its group's fill count, twice as far on).
// A place loaded early may move on by a few rows before its row is stored:
// it stays on the same or the next line.
void KeyIndex::LayOutGroups(const Groups& groups) {
  constexpr size_t kAhead = 16;
  const size_t rows = groups.group_of.size();
  const uint32_t* group_of = groups.group_of.data();
  group_begin_.assign(groups.count + 1, 0);
  for (size_t r = 0; r < rows; ++r) ++group_begin_[group_of[r] + 1];
  for (size_t g = 1; g < group_begin_.size(); ++g) {
    group_begin_[g] += group_begin_[g - 1];
  }
  rows_.resize(rows);
  std::vector<uint32_t, LargeAllocator<uint32_t>> filled(
      group_begin_.begin(), group_begin_.end() - 1);
  for (size_t r = 0; r < rows; ++r) {
    if (r + 2 * kAhead < rows) PrefetchLine(&filled[group_of[r + 2 * kAhead]]);
    if (r + kAhead < rows) PrefetchLine(&rows_[filled[group_of[r + kAhead]]]);
    rows_[filled[group_of[r]]++] = static_cast<uint32_t>(r);
  }
}

void KeyIndex::KeepCodes(Groups* groups, size_t rows) {
  codes_.clear();
  if (key_.size() != 1 || rows > kMostCodedRows) return;
  if (groups->coded) {
    codes_ = std::move(groups->codes);
    return;
  }
  codes_.resize(groups->count);
  for (uint32_t g = 0; g < groups->count; ++g) {
    codes_[g] = ShortCode(ValueList::Unpack(key_[0][groups->FirstRow(g)]));
  }
}

template <typename Key>
uint64_t KeyIndex::HashKey(const Key& key) const {
  uint64_t h = hash_(key[0]);
  for (size_t i = 1; i < key_.size(); ++i) h = HashCombine(h, hash_(key[i]));
  return h;
}

// HashOf() for a key of more than one column.
template uint64_t KeyIndex::HashKey(const std::string_view* const& key) const;

template <typename Key>
bool KeyIndex::RowMatches(uint32_t row, const Key& key) const {
  for (size_t i = 0; i < key_.size(); ++i) {
    if (!BytesEqual(key[i], ValueList::Unpack(key_[i][row]))) return false;
  }
  return true;
}

uint64_t KeyIndex::ShortCode(std::string_view value) {
  if (value.size() >= 8) return kLongCode;
  uint64_t code = 0;
  if (!value.empty()) std::memcpy(&code, value.data(), value.size());
  return code | uint64_t{value.size()} << 56;
}

void KeyIndex::Groups::StartRepeats(uint32_t row, size_t rows,
                                    const PackedValue* column) {
  repeats = true;
  first_rows.resize(count);
  group_of.resize(rows);
  for (uint32_t r = 0; r < row; ++r) {
    first_rows[r] = r;
    group_of[r] = r;
  }
  if (column == nullptr) return;
  coded = true;
  codes.resize(count);
  for (uint32_t r = 0; r < row; ++r) {
    codes[r] = ShortCode(ValueList::Unpack(column[r]));
  }
}

inline uint32_t KeyIndex::FindOrAddGroup(uint32_t row, uint64_t hash,
                                         const Limits& limits, Groups* groups) {
  const uint64_t code =
      groups->coded ? ShortCode(ValueList::Unpack(key_[0][row])) : kLongCode;
  for (size_t i = Home(hash), walked = 0;; i = Next(i), ++walked) {
    Slot& slot = slots_[i];
    if (slot.group == kEmpty) {
      const uint32_t g = groups->count++;
      if (!groups->slots_final) {
        groups->low_hashes.push_back(static_cast<uint32_t>(hash));
      }
      if (groups->repeats) groups->first_rows.push_back(row);
      if (groups->coded) groups->codes.push_back(code);
      slot = Slot{Tag(hash), g};
      return g;
    }
    if (walked == limits.walk) return kEmpty;
    if (slot.tag == Tag(hash)) {
      const bool equal =
          code != kLongCode
              ? groups->codes[slot.group] == code
              : RowMatches(groups->FirstRow(slot.group), RowKey{key_, row});
      if (equal) return slot.group;
      if (++groups->unequal_compares > limits.unequal_compares) return kEmpty;
    }
  }
}

uint32_t KeyIndex::FirstRow(uint32_t group) const {
  return group_begin_.empty() ? group : rows_[group_begin_[group]];
}

KeyIndex::Group KeyIndex::GroupRows(uint32_t group) const {
  if (group_begin_.empty()) return Group{group, 1, nullptr};
  const uint32_t begin = group_begin_[group];
  return Group{rows_[begin], group_begin_[group + 1] - begin,
               rows_.data() + begin + 1};
}

void KeyIndex::PrefetchGuess(uint32_t guess) const {
  if (guess == kNoGroup) return;
  if (group_begin_.empty()) {
    PrefetchLine(&key_[0][guess]);
  } else {
    PrefetchLine(&group_begin_[guess]);
  }
}

void KeyIndex::PrefetchGuessedKey(uint32_t guess) const {
  if (guess == kNoGroup) return;
  const uint32_t row = FirstRow(guess);
  for (const PackedValue* column : key_) {
    PrefetchLine(ValueList::Unpack(column[row]).data());
  }
}

KeyIndex::Group KeyIndex::FindGuessed(uint32_t guess, uint64_t hash,
                                      const std::string_view* key) const {
  if (guess == kNoGroup) return Group{};
  const uint64_t code = codes_.empty() ? kLongCode : ShortCode(key[0]);
  const bool equal = code != kLongCode ? codes_[guess] == code
                                       : RowMatches(FirstRow(guess), key);
  return equal ? GroupRows(guess) : Find(hash, key);
}

KeyIndex::Group KeyIndex::Find(uint64_t hash,
                               const std::string_view* key) const {
  for (size_t i = Home(hash);; i = Next(i)) {
    const Slot& slot = slots_[i];
    if (slot.group == kEmpty) return Group{};
    if (slot.tag == Tag(hash) && RowMatches(FirstRow(slot.group), key)) {
      return GroupRows(slot.group);
    }
  }
}

}  // namespace natjoin::internal
