#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

unsigned char LowerByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// Compares LowerCase(a) with LowerCase(b) as unsigned bytes, a prefix first,
// without making the copies. Returns <0, 0 or >0.
int CompareLowerCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = LowerByte(a[i]);
    const unsigned char y = LowerByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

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
    const int order = CompareLowerCase(lc.name, rc.name);
    if (order == 0 && lc.name == rc.name) {
      append_left();
      append_right();
    } else if (order < 0 || (order == 0 && lc.name < rc.name)) {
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

// Byte equality, inline for the short values that keys usually are.
inline bool BytesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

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
    size_t capacity = 16;
    while (capacity < rows * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, 0, kNone});
    mask_ = capacity - 1;
    groups_.reserve(rows);
    std::vector<uint32_t, LargeAllocator<uint32_t>> group_of(rows);
    uint64_t hashes[kRing];
    const auto start_row = [&](size_t r) {
      hashes[r % kRing] = HashKey(key_, r);
      Prefetch(&slots_[hashes[r % kRing] & mask_]);
    };
    for (size_t r = 0; r < std::min(rows, kDistance); ++r) start_row(r);
    for (size_t r = 0; r < rows; ++r) {
      if (r + kDistance < rows) start_row(r + kDistance);
      group_of[r] = FindOrAddGroup(static_cast<uint32_t>(r), hashes[r % kRing]);
    }
    // Only groups of more than one row read their rows from rows_.
    if (groups_.size() == rows) return;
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
    // A pipeline over the rows: row i + 2 * kDistance has its slot loaded,
    // row i + kDistance its first key and group, while row i is matched.
    uint64_t hashes[kRing];
    const auto start_row = [&](size_t r) {
      hashes[r % kRing] = HashKey(probe, r);
      Prefetch(&slots_[hashes[r % kRing] & mask_]);
    };
    for (size_t r = 0; r < std::min(rows, 2 * kDistance); ++r) start_row(r);
    for (size_t r = 0; r < std::min(rows, kDistance); ++r) {
      PrefetchFirstMatch(hashes[r % kRing]);
    }
    for (size_t l = 0; l < rows; ++l) {
      if (l + 2 * kDistance < rows) start_row(l + 2 * kDistance);
      if (l + kDistance < rows) {
        PrefetchFirstMatch(hashes[(l + kDistance) % kRing]);
      }
      const uint32_t g = FindGroup(hashes[l % kRing], probe, l);
      if (g == kNone) continue;
      const Group& group = groups_[g];
      if (group.count == 1) {
        pairs->left.push_back(static_cast<uint32_t>(l));
        pairs->right.push_back(group.first_row);
        continue;
      }
      pairs->left.insert(pairs->left.end(), group.count,
                         static_cast<uint32_t>(l));
      pairs->right.insert(pairs->right.end(), rows_.begin() + group.begin,
                          rows_.begin() + group.begin + group.count);
    }
  }

 private:
  static constexpr size_t kDistance = 16;
  static constexpr size_t kRing = 64;  // > 2 * kDistance, a power of two

  // A slot holds the group's first key value, so that most probes compare
  // keys without reading the group.
  struct Slot {
    PackedValue first_key;  // the first key column's value in the group
    uint32_t tag;
    uint32_t group;  // kNone for an empty slot
  };
  struct Group {
    uint32_t first_row;
    uint32_t begin;  // of the group's rows in rows_
    uint32_t count;
  };

  static uint32_t Tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  uint32_t FindGroup(uint64_t h, const Columns& probe, size_t row) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.group == kNone) return kNone;
      if (slot.tag == Tag(h) && Matches(slot, probe, row)) {
        return slot.group;
      }
    }
  }

  // Starts loading what finding the group of hash `h` reads after its slot.
  void PrefetchFirstMatch(uint64_t h) const {
    const Slot& slot = slots_[h & mask_];
    if (slot.group == kNone) return;
    Prefetch(ValueList::Unpack(slot.first_key).data());
    Prefetch(&groups_[slot.group]);
  }

  // True when row `row` of the key columns `probe` equals the key of the
  // slot's group.
  bool Matches(const Slot& slot, const Columns& probe, size_t row) const {
    if (!BytesEqual(probe[0]->values[row], ValueList::Unpack(slot.first_key))) {
      return false;
    }
    for (size_t i = 1; i < key_.size(); ++i) {
      const uint32_t first_row = groups_[slot.group].first_row;
      if (!BytesEqual(probe[i]->values[row], key_[i]->values[first_row])) {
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
        groups_.push_back(Group{row, 0, 1});
        slot = Slot{key_[0]->values.packed()[row], Tag(h), g};
        return g;
      }
      if (slot.tag == Tag(h) && Matches(slot, key_, row)) {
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

// Everything a join decides before it builds the result: the merged schema
// and which rows pair up.
class JoinPlan {
 public:
  JoinPlan(const Table& left, const Table& right)
      : left_columns_(CollectColumns(left)),
        right_columns_(CollectColumns(right)),
        schema_(MergeSchemas(left_columns_, right_columns_)),
        left_rows_(RowCount(left_columns_)),
        right_rows_(RowCount(right_columns_)) {
    if (schema_.left_key.empty()) {
      result_rows_ = CheckedProduct(left_rows_, right_rows_);
      return;
    }
    CheckRowCount(left_rows_);
    CheckRowCount(right_rows_);
    const KeyIndex index(schema_.right_key, right_rows_);
    // Address space only: pages are touched as pairs arrive.
    pairs_.left.reserve(std::max(left_rows_, right_rows_));
    pairs_.right.reserve(std::max(left_rows_, right_rows_));
    index.Probe(schema_.left_key, left_rows_, &pairs_);
    result_rows_ = pairs_.left.size();
  }

  const Schema& schema() const { return schema_; }

  // True when the result holds every left row once, in order, so each
  // column taken from the left operand keeps its values.
  bool KeepsLeftRows() const {
    if (schema_.left_key.empty()) return right_rows_ == 1;
    if (pairs_.left.size() != left_rows_) return false;
    for (size_t i = 0; i < left_rows_; ++i) {
      if (pairs_.left[i] != i) return false;
    }
    return true;
  }

  // The values of the result column filled from `source`.
  ValueList BuildValues(const Schema::Source& source) const {
    const ValueList::Packed& src = source.column->values.packed();
    ValueList values;
    values.ShareStorageOf(source.column->values);
    values.Reserve(result_rows_);
    if (schema_.left_key.empty()) {
      for (size_t l = 0; l < left_rows_; ++l) {
        for (size_t r = 0; r < right_rows_; ++r) {
          values.AppendPacked(src[source.from_left ? l : r]);
        }
      }
      return values;
    }
    const uint32_t* rows =
        source.from_left ? pairs_.left.data() : pairs_.right.data();
    for (size_t k = 0; k < result_rows_; ++k) {
      if (k + kGatherLookahead < result_rows_) {
        Prefetch(&src[rows[k + kGatherLookahead]]);
      }
      values.AppendPacked(src[rows[k]]);
    }
    return values;
  }

 private:
  const Columns left_columns_;
  const Columns right_columns_;
  const Schema schema_;
  const size_t left_rows_;
  const size_t right_rows_;
  size_t result_rows_ = 0;
  RowPairs pairs_;
};

}  // namespace

std::string LowerCase(const std::string& s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

namespace {

// Builds the result of `plan` from copies of the operands' values.
Table BuildResult(const JoinPlan& plan) {
  std::vector<Table::ColumnData> columns;
  columns.reserve(plan.schema().sources.size());
  for (const Schema::Source& source : plan.schema().sources) {
    columns.push_back(
        {source.column->name, source.column->type, plan.BuildValues(source)});
  }
  Table result("result");
  result.SetColumns(std::move(columns));
  return result;
}

}  // namespace

Table operator+(const Table& left, const Table& right) {
  return BuildResult(JoinPlan(left, right));
}

Table operator+(Table&& left, const Table& right) {
  if (&left == &right) return static_cast<const Table&>(left) + right;
  const JoinPlan plan(left, right);
  if (!plan.KeepsLeftRows()) return BuildResult(plan);
  // Every left column goes into the result unchanged, so its node moves
  // there; only the right operand's columns are built. Everything that can
  // throw happens before the first link changes.
  std::vector<std::unique_ptr<Table::Column>> built;
  for (const Schema::Source& source : plan.schema().sources) {
    if (source.from_left) continue;
    built.push_back(std::make_unique<Table::Column>(
        source.column->name, source.column->type, plan.BuildValues(source),
        nullptr));
  }
  Table result("result");
  Table::Column** link = &result.columns_;
  size_t next_built = 0;
  for (const Schema::Source& source : plan.schema().sources) {
    Table::Column* column = source.from_left
                                ? const_cast<Table::Column*>(source.column)
                                : built[next_built++].release();
    *link = column;
    link = &column->next;
  }
  *link = nullptr;
  left.columns_ = nullptr;
  return result;
}

std::ostream& operator<<(std::ostream& out, const Table& table) {
  auto sink = [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  WriteTableText(table, sink);
  return out;
}

}  // namespace natjoin
