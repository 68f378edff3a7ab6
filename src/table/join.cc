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

  void AppendPair(size_t left_row, size_t right_row) {
    for (size_t i = 0; i < values_.size(); ++i) {
      const Schema::Source& s = schema_.sources[i];
      values_[i].AppendShared(
          s.column->values[s.from_left ? left_row : right_row]);
    }
  }

  // Appends every pair of rows, left rows outer, column by column.
  void AppendCrossProduct(size_t left_rows, size_t right_rows) {
    for (size_t i = 0; i < values_.size(); ++i) {
      const Schema::Source& s = schema_.sources[i];
      const ValueList::Views& src = s.column->values.views();
      ValueList& dst = values_[i];
      for (size_t l = 0; l < left_rows; ++l) {
        if (s.from_left) {
          for (size_t r = 0; r < right_rows; ++r) dst.AppendShared(src[l]);
        } else {
          for (size_t r = 0; r < right_rows; ++r) dst.AppendShared(src[r]);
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

// An index of the right operand's rows by their key values. Rows with equal
// keys are chained in row order, so probing yields them in that order.
class KeyIndex {
 public:
  KeyIndex(const Columns& key, size_t rows) : key_(key), next_(rows) {
    size_t capacity = 16;
    while (capacity < rows * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, kNone});
    mask_ = capacity - 1;
    for (size_t r = rows; r-- > 0;) Insert(static_cast<uint32_t>(r));
  }

  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // Returns the first right row whose key equals the probe's, or kNone.
  // `probe` holds the key columns of the other operand, in key order.
  uint32_t Find(const Columns& probe, size_t row) const {
    const uint64_t h = HashKey(probe, row);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.head == kNone) return kNone;
      if (slot.tag == tag && KeysEqual(probe, row, key_, slot.head)) {
        return slot.head;
      }
    }
  }

  uint32_t Next(uint32_t row) const { return next_[row]; }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t head;
  };

  static uint64_t HashKey(const Columns& key, size_t row) {
    uint64_t h = 0;
    for (const Table::Column* c : key) h = HashCombine(h, Hash(c->values[row]));
    return h;
  }

  static bool KeysEqual(const Columns& a, size_t row_a, const Columns& b,
                        size_t row_b) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i]->values[row_a] != b[i]->values[row_b]) return false;
    }
    return true;
  }

  // Rows are inserted last to first; each becomes the head of its chain.
  void Insert(uint32_t row) {
    const uint64_t h = HashKey(key_, row);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.head == kNone) {
        slot = Slot{tag, row};
        next_[row] = kNone;
        return;
      }
      if (slot.tag == tag && KeysEqual(key_, row, key_, slot.head)) {
        next_[row] = slot.head;
        slot.head = row;
        return;
      }
    }
  }

  const Columns& key_;
  std::vector<Slot, LargeAllocator<Slot>> slots_;
  std::vector<uint32_t, LargeAllocator<uint32_t>> next_;
  size_t mask_;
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
  CheckRowCount(right_rows);
  const KeyIndex index(schema.right_key, right_rows);
  result.Reserve(std::max(left_rows, right_rows));
  for (size_t l = 0; l < left_rows; ++l) {
    for (uint32_t r = index.Find(schema.left_key, l); r != KeyIndex::kNone;
         r = index.Next(r)) {
      result.AppendPair(l, r);
    }
  }
  return result.Finish();
}

std::ostream& operator<<(std::ostream& out, const Table& table) {
  WriteTableText(table, [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  });
  return out;
}

}  // namespace natjoin
