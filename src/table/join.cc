#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "natjoin/hash.h"
#include "natjoin/table.h"
#include "natjoin/text_form.h"

namespace natjoin {

namespace {

using Columns = std::vector<const Table::Column*>;

Columns CollectColumns(const Table& table) {
  Columns columns;
  for (const Table::Column* c = table.FirstColumn(); c != nullptr;
       c = c->next) {
    columns.push_back(c);
  }
  return columns;
}

// The attribute list of a join and where each result column comes from.
struct Schema {
  struct Source {
    const Table::Column* column;
    bool from_left;
  };
  std::vector<Source> sources;
  // Common pairs in the order met: equal positions in `left_key` and
  // `right_key` must hold equal values for two rows to match.
  Columns left_key;
  Columns right_key;
};

// Merges the two attribute lists in lower-cased name order. Attributes equal
// in name and type met at one step are common. Names equal only after
// lower-casing are ordered by their exact bytes, so every step advances.
Schema MergeSchemas(const Columns& left, const Columns& right) {
  Schema schema;
  size_t l = 0;
  size_t r = 0;
  auto append_left = [&] { schema.sources.push_back({left[l++], true}); };
  auto append_right = [&] { schema.sources.push_back({right[r++], false}); };
  while (l < left.size() && r < right.size()) {
    const Table::Column& lc = *left[l];
    const Table::Column& rc = *right[r];
    if (lc.name == rc.name && lc.type == rc.type) {
      schema.left_key.push_back(&lc);
      schema.right_key.push_back(&rc);
      append_left();
      ++r;
      continue;
    }
    const std::string lower_left = LowerCase(lc.name);
    const std::string lower_right = LowerCase(rc.name);
    if (lower_left < lower_right) {
      append_left();
    } else if (lower_right < lower_left) {
      append_right();
    } else if (lc.name == rc.name) {
      append_left();
      append_right();
    } else if (lc.name < rc.name) {
      append_left();
    } else {
      append_right();
    }
  }
  while (l < left.size()) append_left();
  while (r < right.size()) append_right();
  return schema;
}

// Returns the row count of a table whose columns all hold the same number
// of values; throws std::invalid_argument for one whose columns differ.
size_t RowCount(const Columns& columns) {
  const size_t rows = columns.empty() ? 0 : columns[0]->values.size();
  for (const Table::Column* c : columns) {
    if (c->values.size() != rows) {
      throw std::invalid_argument(
          "operator+: an operand's columns differ in length");
    }
  }
  return rows;
}

// The matching row pairs of a join, in result order: left rows ascending,
// and for each left row its matching right rows ascending.
struct RowPairs {
  std::vector<uint32_t, LargeAllocator<uint32_t>> left;
  std::vector<uint32_t, LargeAllocator<uint32_t>> right;
};

inline void Prefetch(const void* p) { __builtin_prefetch(p); }

constexpr size_t kGatherLookahead = 16;

// Result columns, filled value by value and turned into a table at the end.
class ResultBuilder {
 public:
  explicit ResultBuilder(const Schema& schema) : schema_(schema) {
    values_.resize(schema.sources.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      values_[i].ShareStorageOf(schema.sources[i].column->values);
    }
  }

  void Reserve(size_t rows) {
    for (ValueList& v : values_) v.Reserve(rows);
  }

  // Appends one row per pair, column by column.
  void AppendPairs(const RowPairs& pairs) {
    const size_t n = pairs.left.size();
    for (size_t i = 0; i < values_.size(); ++i) {
      const Schema::Source& s = schema_.sources[i];
      const ValueList::Packed& src = s.column->values.packed();
      const uint32_t* rows =
          s.from_left ? pairs.left.data() : pairs.right.data();
      ValueList& dst = values_[i];
      dst.Reserve(n);
      for (size_t k = 0; k < n; ++k) {
        if (k + kGatherLookahead < n)
          Prefetch(&src[rows[k + kGatherLookahead]]);
        dst.AppendPacked(src[rows[k]]);
      }
    }
  }

  // Appends every pair of rows, left rows outer, column by column.
  void AppendCrossProduct(size_t left_rows, size_t right_rows) {
    for (size_t i = 0; i < values_.size(); ++i) {
      const Schema::Source& s = schema_.sources[i];
      const ValueList::Packed& src = s.column->values.packed();
      ValueList& dst = values_[i];
      for (size_t l = 0; l < left_rows; ++l) {
        if (s.from_left) {
          for (size_t r = 0; r < right_rows; ++r) dst.AppendPacked(src[l]);
        } else {
          for (size_t r = 0; r < right_rows; ++r) dst.AppendPacked(src[r]);
        }
      }
    }
  }

  Table Finish() {
    std::vector<Table::ColumnData> columns;
    columns.reserve(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      const Table::Column& c = *schema_.sources[i].column;
      columns.push_back({c.name, c.type, std::move(values_[i])});
    }
    Table result("result");
    result.SetColumns(std::move(columns));
    return result;
  }

 private:
  const Schema& schema_;
  std::vector<ValueList> values_;
};

uint64_t HashKey(const Columns& key, size_t row) {
  uint64_t h = Hash(key[0]->values[row]);
  for (size_t i = 1; i < key.size(); ++i) {
    h = HashCombine(h, Hash(key[i]->values[row]));
  }
  return h;
}

// An index of one operand's rows by their key values. Rows with equal keys
// form a group; a group's rows are stored together, in row order, so a probe
// reads them as one contiguous run.
class KeyIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // REQUIRES: rows < kNone, and every column of `key` holds `rows` values.
  KeyIndex(const Columns& key, size_t rows) : key_(key) {
    std::vector<uint64_t, LargeAllocator<uint64_t>> hashes(rows);
    for (size_t r = 0; r < rows; ++r) hashes[r] = HashKey(key_, r);
    size_t capacity = 16;
    while (capacity < rows * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, kNone});
    mask_ = capacity - 1;
    groups_.reserve(rows);
    std::vector<uint32_t, LargeAllocator<uint32_t>> group_of(rows);
    for (size_t r = 0; r < rows; ++r) {
      if (r + kLookahead < rows) {
        Prefetch(&slots_[hashes[r + kLookahead] & mask_]);
      }
      group_of[r] = FindOrAddGroup(static_cast<uint32_t>(r), hashes[r]);
    }
    uint32_t begin = 0;
    for (Group& g : groups_) {
      g.begin = begin;
      begin += g.count;
      g.count = 0;
    }
    rows_.resize(rows);
    for (size_t r = 0; r < rows; ++r) {
      Group& g = groups_[group_of[r]];
      rows_[g.begin + g.count++] = static_cast<uint32_t>(r);
    }
  }

  // Appends to `pairs` each pair (l, r) of a row l of `probe` and an indexed
  // row r with equal keys. `probe` holds the other operand's key columns in
  // the same order as the indexed key.
  void Probe(const Columns& probe, size_t rows, RowPairs* pairs) const {
    uint64_t hashes[kBatch];
    for (size_t base = 0; base < rows; base += kBatch) {
      const size_t n = std::min(kBatch, rows - base);
      for (size_t i = 0; i < n; ++i) {
        hashes[i] = HashKey(probe, base + i);
        Prefetch(&slots_[hashes[i] & mask_]);
      }
      for (size_t i = 0; i < n; ++i) PrefetchFirstGroup(hashes[i]);
      for (size_t i = 0; i < n; ++i) PrefetchFirstKey(hashes[i]);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t l = static_cast<uint32_t>(base + i);
        const uint32_t g = FindGroup(hashes[i], probe, l);
        if (g == kNone) continue;
        const Group& group = groups_[g];
        if (group.count == 1) {
          pairs->left.push_back(l);
          pairs->right.push_back(rows_[group.begin]);
          continue;
        }
        pairs->left.insert(pairs->left.end(), group.count, l);
        pairs->right.insert(pairs->right.end(), rows_.begin() + group.begin,
                            rows_.begin() + group.begin + group.count);
      }
    }
  }

 private:
  static constexpr size_t kLookahead = 16;
  static constexpr size_t kBatch = 64;

  struct Slot {
    uint32_t tag;
    uint32_t group;  // kNone for an empty slot
  };
  struct Group {
    PackedValue first_key;  // the first key value of the first row
    uint32_t first_row;
    uint32_t begin;  // of the group's rows in rows_
    uint32_t count;
  };

  static uint32_t Tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  uint32_t FindGroup(uint64_t h, const Columns& probe, size_t row) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.group == kNone) return kNone;
      if (slot.tag == Tag(h) && Matches(groups_[slot.group], probe, row)) {
        return slot.group;
      }
    }
  }

  void PrefetchFirstGroup(uint64_t h) const {
    const Slot& slot = slots_[h & mask_];
    if (slot.group != kNone) Prefetch(&groups_[slot.group]);
  }

  void PrefetchFirstKey(uint64_t h) const {
    const Slot& slot = slots_[h & mask_];
    if (slot.group == kNone) return;
    const Group& group = groups_[slot.group];
    Prefetch(ValueList::Unpack(group.first_key).data());
    Prefetch(&rows_[group.begin]);
  }

  // True when row `row` of the key columns `probe` equals the group's key.
  bool Matches(const Group& group, const Columns& probe, size_t row) const {
    if (probe[0]->values[row] != ValueList::Unpack(group.first_key)) {
      return false;
    }
    for (size_t i = 1; i < key_.size(); ++i) {
      if (probe[i]->values[row] != key_[i]->values[group.first_row]) {
        return false;
      }
    }
    return true;
  }

  uint32_t FindOrAddGroup(uint32_t row, uint64_t h) {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.group == kNone) {
        const uint32_t g = static_cast<uint32_t>(groups_.size());
        groups_.push_back(Group{key_[0]->values.packed()[row], row, 0, 1});
        slot = Slot{Tag(h), g};
        return g;
      }
      if (slot.tag == Tag(h) && Matches(groups_[slot.group], key_, row)) {
        ++groups_[slot.group].count;
        return slot.group;
      }
    }
  }

  const Columns& key_;
  std::vector<Slot, LargeAllocator<Slot>> slots_;
  size_t mask_ = 0;
  std::vector<Group, LargeAllocator<Group>> groups_;
  std::vector<uint32_t, LargeAllocator<uint32_t>> rows_;
};

void CheckRowCount(size_t rows) {
  if (rows >= KeyIndex::kNone) throw std::bad_alloc();
}

size_t CheckedProduct(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) {
    throw std::bad_alloc();
  }
  return a * b;
}

}  // namespace

std::string LowerCase(const std::string& s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

Table operator+(const Table& left, const Table& right) {
  const Columns left_columns = CollectColumns(left);
  const Columns right_columns = CollectColumns(right);
  const Schema schema = MergeSchemas(left_columns, right_columns);
  const size_t left_rows = RowCount(left_columns);
  const size_t right_rows = RowCount(right_columns);
  ResultBuilder result(schema);
  if (schema.left_key.empty()) {
    result.Reserve(CheckedProduct(left_rows, right_rows));
    result.AppendCrossProduct(left_rows, right_rows);
    return result.Finish();
  }
  CheckRowCount(left_rows);
  CheckRowCount(right_rows);
  const KeyIndex index(schema.right_key, right_rows);
  RowPairs pairs;
  pairs.left.reserve(left_rows);
  pairs.right.reserve(left_rows);
  index.Probe(schema.left_key, left_rows, &pairs);
  result.AppendPairs(pairs);
  return result.Finish();
}

std::ostream& operator<<(std::ostream& out, const Table& table) {
  WriteTableText(table, [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  });
  return out;
}

}  // namespace natjoin
