/*
 * Walks a table's column list to supply attributes, a checked row count and the rows themselves.
 * TableRowSource fixes its column pointers and row count when constructed, and Next() then reads
 * one index across all columns per call.
 */
#include "table/table_rows.h"

#include <stdexcept>

#include "table/table_access.h"

namespace natjoin::internal {

std::vector<AttributeRef> AttributesOf(const Table& table) {
  std::vector<AttributeRef> attributes;
  for (const Table::Column* c = internal::TableAccess::FirstColumn(table);
       c != nullptr; c = c->next) {
    attributes.push_back({c->name, c->type});
  }
  return attributes;
}

size_t RowCount(const Table& table) {
  const Table::Column* first = internal::TableAccess::FirstColumn(table);
  const size_t rows = first == nullptr ? 0 : first->values.size();
  // A longer column is refused as well as a shorter one.
  for (const Table::Column* c = first; c != nullptr; c = c->next) {
    if (c->values.size() != rows) {
      throw std::invalid_argument(
          "operator+: an operand's columns differ in length");
    }
  }
  return rows;
}

TableRowSource::TableRowSource(const Table& table)
    : columns_(internal::TableAccess::ValuesOf(table)),
      rows_(columns_.empty() ? 0 : columns_[0]->size()) {}

bool TableRowSource::Next(std::string_view* values) {
  if (next_ == rows_) return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ValueList& column = *columns_[i];
    // With columns of 3 and 1 values, the second and third rows get an empty view for the second
    // column.
    values[i] = next_ < column.size() ? column[next_] : std::string_view();
  }
  ++next_;
  return true;
}

}  // namespace natjoin::internal
