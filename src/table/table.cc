#include "natjoin/table.h"

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "table/table_access.h"

namespace natjoin {

namespace {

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

}  // namespace

Table::Table(const Table& other) : name_(other.name_) {
  Column** link = &columns_;
  try {
    for (const Column* c = other.columns_; c != nullptr; c = c->next) {
      *link = new Column(c->name, c->type, c->values, nullptr);
      link = &(*link)->next;
    }
  } catch (...) {
    ReleaseColumns();
    throw;
  }
}

Table& Table::operator=(const Table& other) {
  if (this != &other) {
    Table copy(other);
    Swap(copy);
  }
  return *this;
}

Table::Table(Table&& other) noexcept
    : name_(std::move(other.name_)),
      columns_(std::exchange(other.columns_, nullptr)) {}

Table& Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    ReleaseColumns();
    name_ = std::move(other.name_);
    columns_ = std::exchange(other.columns_, nullptr);
  }
  return *this;
}

Table::~Table() { ReleaseColumns(); }

void Table::Swap(Table& other) noexcept {
  name_.swap(other.name_);
  std::swap(columns_, other.columns_);
}

void Table::ReleaseColumns() noexcept {
  Column* c = columns_;
  columns_ = nullptr;
  while (c != nullptr) {
    Column* next = c->next;
    delete c;
    c = next;
  }
}

namespace internal {

void TableAccess::SetColumns(Table* table, std::vector<ColumnData> columns) {
  Table built(table->name_);
  Table::Column** link = &built.columns_;
  for (ColumnData& data : columns) {
    *link = new Table::Column(std::move(data.name), std::move(data.type),
                              std::move(data.values), nullptr);
    link = &(*link)->next;
  }
  table->Swap(built);
}

}  // namespace internal

void Table::SetAttribs(StringList names, StringList types) {
  if (names.empty()) {
    throw std::invalid_argument("Table::SetAttribs: no attribute names");
  }
  if (types.size() < names.size()) {
    throw std::invalid_argument("Table::SetAttribs: fewer types than names");
  }
  std::vector<internal::ColumnData> columns;
  columns.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    columns.push_back({std::move(names[i]), std::move(types[i]), {}});
  }
  internal::TableAccess::SetColumns(this, std::move(columns));
}

void Table::InsertAttrib(int pos, std::string name, std::string type) {
  if (pos < 1) ThrowPosition("InsertAttrib", pos);
  Column** link = &columns_;
  for (int i = 1; i < pos; ++i) {
    if (*link == nullptr) ThrowPosition("InsertAttrib", pos);
    link = &(*link)->next;
  }
  *link = new Column(std::move(name), std::move(type), {}, *link);
}

void Table::InsertRow(StringList row) {
  if (row.empty()) return;
  if (row.size() != ColumnCount()) {
    throw std::invalid_argument(
        "Table::InsertRow: " + std::to_string(row.size()) + " values for " +
        std::to_string(ColumnCount()) + " attributes");
  }
  // Everything that can throw comes first, so that a failure leaves every
  // column as it was: the bytes are stored and each column gets room for
  // one more value. Appending the stored values then cannot fail.
  std::vector<PackedValue> stored;
  stored.reserve(row.size());
  size_t i = 0;
  for (Column* c = columns_; c != nullptr; c = c->next) {
    stored.push_back(c->values.Store(row[i++]));
    c->values.ReserveMore(1);
  }
  i = 0;
  for (Column* c = columns_; c != nullptr; c = c->next) {
    c->values.AppendPacked(stored[i++]);
  }
}

void Table::InsertColumn(int pos, StringList values) {
  Column* c = ColumnAt("InsertColumn", pos);
  c->values = ValueList(values);
}

Table::Column* Table::ColumnAt(const char* op, int pos) const {
  if (pos < 1) ThrowPosition(op, pos);
  Column* c = columns_;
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
  if (columns_ == nullptr) return 0;
  return CountAsInt("GetRowNum", columns_->values.size(), "rows");
}

StringList Table::GetRow(int k) const {
  if (k < 0) {
    throw std::out_of_range("Table::GetRow: negative row index");
  }
  StringList row;
  for (const Column* c = columns_; c != nullptr; c = c->next) {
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
