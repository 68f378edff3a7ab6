/*
 * Keeps a table as a singly linked list of columns, with one store per table keeping the bytes of
 * their values alive. Mutators put new bytes into the store before they touch the columns, and
 * value_bytes_ carries the footprint of the current values, or a marker for not yet counted.
 * ReplaceValues compares that figure with what the store holds to decide when to move the values
 * to a fresh store. Attribute positions count from 1, row indexes from 0.
 */
#include "natjoin/table.h"

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "table/table_access.h"

namespace natjoin {

using internal::PackedValue;
using internal::ValueList;
using internal::ValueStore;

namespace {

// How much more than twice its values' bytes a table's store may hold before
// the table copies its values into a store of their own. Small tables share
// freely; a copy also makes the store just big enough, so it cannot trigger
// another at once.
constexpr size_t kStoreSlack = size_t{64} << 10;

[[noreturn]] void ThrowPosition(const char* op, int pos) {
  throw std::out_of_range(std::string("Table::") + op + ": position " +
                          std::to_string(pos) + " out of range");
}

// Returns `count` as an int, or throws std::overflow_error naming `op` when
// an int cannot hold it.
int CountAsInt(const char* op, size_t count, const char* what) {
  if (count > static_cast<size_t>(INT_MAX)) {
    throw std::overflow_error(std::string("Table::") + op + ": " +
                              std::to_string(count) + " " + what +
                              " do not fit in an int");
  }
  return static_cast<int>(count);
}

// The bytes that copies of `values` take.
size_t FootprintOf(const ValueList& values) {
  size_t bytes = 0;
  for (PackedValue value : values.packed()) {
    bytes += ValueList::Footprint(ValueList::Unpack(value));
  }
  return bytes;
}

// Copies of `values`, whose bytes go into `store`.
ValueList CopyInto(const ValueList& values, ValueStore* store) {
  ValueList copy;
  copy.Reserve(values.size());
  for (PackedValue value : values.packed()) {
    copy.AppendPacked(ValueList::PackCopy(ValueList::Unpack(value), store));
  }
  return copy;
}

}  // namespace

void Table::StoreDeleter::operator()(ValueStore* store) const noexcept {
  delete store;
}

Table::Table(const Table& other)
    : name_(other.name_), value_bytes_(other.value_bytes_) {
  // link is the address of the pointer to fill next: first columns_, then the next field of the
  // column just added. The order is kept and the first column needs no special case.
  Column** link = &columns_;
  try {
    for (const Column* c = other.columns_; c != nullptr; c = c->next) {
      *link = new Column(c->name, c->type, c->values, nullptr);
      link = &(*link)->next;
    }
    if (other.store_ != nullptr) store_.reset(new ValueStore(*other.store_));
  } catch (...) {
    // A destructor does not run for an object whose constructor throws, so the columns built so
    // far have to be freed here.
    ReleaseColumns();
    throw;
  }
}

Table& Table::operator=(const Table& other) {
  if (this != &other) {
    // The copy is finished before anything here changes, so a throw leaves this table as it was.
    // The old contents are destroyed with copy.
    Table copy(other);
    Swap(copy);
  }
  return *this;
}

Table::Table(Table&& other) noexcept
    : name_(std::move(other.name_)),
      columns_(std::exchange(other.columns_, nullptr)),
      store_(std::move(other.store_)),
      value_bytes_(std::exchange(other.value_bytes_, 0)) {
  // A moved-from string has an unspecified value; clearing it leaves other as an unnamed table
  // without attributes.
  other.name_.clear();
}

Table& Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    // columns_ is a raw owning pointer, so the old list must go before the pointer is overwritten.
    ReleaseColumns();
    name_ = std::move(other.name_);
    other.name_.clear();
    columns_ = std::exchange(other.columns_, nullptr);
    store_ = std::move(other.store_);
    value_bytes_ = std::exchange(other.value_bytes_, 0);
  }
  return *this;
}

Table::~Table() { ReleaseColumns(); }

void Table::Swap(Table& other) noexcept {
  name_.swap(other.name_);
  std::swap(columns_, other.columns_);
  store_.swap(other.store_);
  std::swap(value_bytes_, other.value_bytes_);
}

void Table::ReleaseColumns() noexcept {
  Column* c = columns_;
  columns_ = nullptr;
  while (c != nullptr) {
    // The link is read before the delete, as it is part of the column being freed.
    Column* next = c->next;
    delete c;
    c = next;
  }
}

namespace internal {

void TableAccess::SetColumns(Table* table, std::vector<ColumnData> columns,
                             ValueStore shared, size_t value_bytes) {
  // The new list grows in a local table and is swapped in at the end. A throw on the way destroys
  // only built; on success built takes the old columns with it.
  Table built(table->name_);
  Table::Column** link = &built.columns_;
  for (ColumnData& data : columns) {
    // The list's store must be shared into the table's before DropStore(), or nothing might keep
    // the bytes of these values alive.
    if (const ValueStore* store = data.values.store()) shared.ShareAll(*store);
    data.values.DropStore();
    *link = new Table::Column(std::move(data.name), std::move(data.type),
                              std::move(data.values), nullptr);
    link = &(*link)->next;
  }
  if (!shared.empty()) built.store_.reset(new ValueStore(std::move(shared)));
  built.value_bytes_ = value_bytes;
  table->Swap(built);
}

void TableAccess::ReplaceValues(Table* table, Table::Column* column,
                                ValueList* values, size_t value_bytes) {
  // With 100 KiB of values the copy is made only once the store holds more than 264 KiB. A table
  // without a store has nothing to shrink.
  if (table->store_ != nullptr &&
      table->store_->held() > 2 * value_bytes + kStoreSlack) {
    Table::StorePtr store(new ValueStore());
    store->Reserve(value_bytes);
    std::vector<ValueList> copies;
    copies.reserve(table->ColumnCount());
    // Every copy is made before the first column changes, so running out of memory here leaves the
    // table intact. The column being replaced takes its copy from *values, not from its old list.
    for (Table::Column* c = table->columns_; c != nullptr; c = c->next) {
      copies.push_back(
          CopyInto(c == column ? *values : c->values, store.get()));
    }
    size_t i = 0;
    for (Table::Column* c = table->columns_; c != nullptr; c = c->next) {
      c->values = std::move(copies[i++]);
    }
    // The old store is let go only now that no column refers to its bytes.
    table->store_ = std::move(store);
  } else if (column != nullptr) {
    column->values = std::move(*values);
  }
  table->value_bytes_ = value_bytes;
}

}  // namespace internal

void Table::SetAttribs(StringList names, StringList types) {
  if (names.empty()) {
    throw std::invalid_argument("Table::SetAttribs: no attribute names");
  }
  // Surplus types are ignored; only the first names.size() of them are used.
  if (types.size() < names.size()) {
    throw std::invalid_argument("Table::SetAttribs: fewer types than names");
  }
  std::vector<internal::ColumnData> columns;
  columns.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    columns.push_back({std::move(names[i]), std::move(types[i]), {}});
  }
  // The new columns hold no values, so their footprint is known to be 0.
  internal::TableAccess::SetColumns(this, std::move(columns), ValueStore(),
                                    /*value_bytes=*/0);
}

void Table::InsertAttrib(int pos, std::string name, std::string type) {
  if (pos < 1) ThrowPosition("InsertAttrib", pos);
  Column** link = &columns_;
  // Stops at the pointer that leads to position pos. With 2 columns, pos 3 reaches the null end
  // and appends, while pos 4 meets that null inside the loop and throws.
  for (int i = 1; i < pos; ++i) {
    if (*link == nullptr) ThrowPosition("InsertAttrib", pos);
    link = &(*link)->next;
  }
  *link = new Column(std::move(name), std::move(type), {}, *link);
}

void Table::InsertRow(StringList row) {
  // An empty row is accepted and changes nothing, whatever the number of attributes.
  if (row.empty()) return;
  if (row.size() != ColumnCount()) {
    throw std::invalid_argument(
        "Table::InsertRow: " + std::to_string(row.size()) + " values for " +
        std::to_string(ColumnCount()) + " attributes");
  }
  // Everything that can throw comes first, so that a failure leaves every
  // column as it was: the bytes are stored and each column gets room for
  // one more value. Appending the stored values then cannot fail.
  ValueStore& store = WritableStore();
  std::vector<PackedValue> stored;
  stored.reserve(row.size());
  // Summed apart from value_bytes_, so that a throw while storing leaves the count matching the
  // columns.
  size_t bytes = 0;
  size_t i = 0;
  for (Column* c = columns_; c != nullptr; c = c->next) {
    stored.push_back(ValueList::PackCopy(row[i], &store));
    bytes += ValueList::Footprint(row[i++]);
    c->values.ReserveMore(1);
  }
  i = 0;
  for (Column* c = columns_; c != nullptr; c = c->next) {
    c->values.AppendPacked(stored[i++]);
  }
  // The unknown marker is SIZE_MAX; adding to it would wrap round to a small, wrong count. It
  // stays until ValueBytes() counts everything, this row included.
  if (value_bytes_ != internal::kUnknownBytes) value_bytes_ += bytes;
}

void Table::InsertColumn(int pos, StringList values) {
  Column* c = ColumnAt("InsertColumn", pos);
  // The new total is the old one less this column's share, plus the new values: 500 bytes with 120
  // in the column and 80 coming in gives 460.
  size_t bytes = ValueBytes() - FootprintOf(c->values);
  ValueStore& store = WritableStore();
  ValueList stored;
  stored.Reserve(values.size());
  for (const std::string& value : values) {
    stored.AppendPacked(ValueList::PackCopy(value, &store));
    bytes += ValueList::Footprint(value);
  }
  // May copy the whole table to a new store, since the replaced values' bytes still take room in
  // the old one.
  internal::TableAccess::ReplaceValues(this, c, &stored, bytes);
}

ValueStore& Table::WritableStore() {
  // The store is made on first use, so a table that has only attributes carries none.
  if (store_ == nullptr) store_.reset(new ValueStore());
  return *store_;
}

size_t Table::ValueBytes() {
  // Counts once, on first need, for a table installed without a known total; later calls return
  // the cached sum.
  if (value_bytes_ == internal::kUnknownBytes) {
    size_t bytes = 0;
    for (const Column* c = columns_; c != nullptr; c = c->next) {
      bytes += FootprintOf(c->values);
    }
    value_bytes_ = bytes;
  }
  return value_bytes_;
}

Table::Column* Table::ColumnAt(const char* op, int pos) const {
  if (pos < 1) ThrowPosition(op, pos);
  Column* c = columns_;
  // Stops early at the end of the list, so a position past the last column ends as null and throws
  // below.
  for (int i = 1; i < pos && c != nullptr; ++i) c = c->next;
  if (c == nullptr) ThrowPosition(op, pos);
  return c;
}

size_t Table::ColumnCount() const {
  size_t n = 0;
  for (const Column* c = columns_; c != nullptr; c = c->next) ++n;
  return n;
}

int Table::GetColNum() const {
  return CountAsInt("GetColNum", ColumnCount(), "attributes");
}

int Table::GetRowNum() const {
  // Rows are counted by the first column alone; without attributes there are none.
  if (columns_ == nullptr) return 0;
  return CountAsInt("GetRowNum", columns_->values.size(), "rows");
}

StringList Table::GetRow(int k) const {
  if (k < 0) {
    throw std::out_of_range("Table::GetRow: negative row index");
  }
  StringList row;
  for (const Column* c = columns_; c != nullptr; c = c->next) {
    // Checked for each column, so a row that the first column has but a shorter one lacks throws
    // too. Without attributes the loop does not run and any k from 0 gives an empty row.
    if (static_cast<size_t>(k) >= c->values.size()) {
      throw std::out_of_range("Table::GetRow: row " + std::to_string(k) +
                              " out of range");
    }
    row.emplace_back(c->values[k]);
  }
  return row;
}

StringList Table::GetColumn(int pos) const {
  return ColumnAt("GetColumn", pos)->values.ToStrings();
}

std::string Table::GetAName(int pos) const {
  return ColumnAt("GetAName", pos)->name;
}

std::string Table::GetAType(int pos) const {
  return ColumnAt("GetAType", pos)->type;
}

StringList Table::GetANames() const {
  StringList names;
  for (const Column* c = columns_; c != nullptr; c = c->next) {
    names.push_back(c->name);
  }
  return names;
}

StringList Table::GetATypes() const {
  StringList types;
  for (const Column* c = columns_; c != nullptr; c = c->next) {
    types.push_back(c->type);
  }
  return types;
}

}  // namespace natjoin
