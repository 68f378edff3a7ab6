// PlainTable: a table as plain lists of strings, which tests and fuzz targets
// build tables from, compare tables on and print in failure messages. It
// holds what a Table shows through its accessors, column by column, so it
// also holds a table whose columns differ in length. ToPlain and ToTable
// convert.

#ifndef NATJOIN_TESTS_SUPPORT_PLAIN_TABLE_H_
#define NATJOIN_TESTS_SUPPORT_PLAIN_TABLE_H_

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "natjoin/table.h"
#include "support/quote.h"

namespace natjoin::internal {

struct PlainTable {
  PlainTable() = default;

  // A table of `rows`, each holding one value per attribute.
  PlainTable(std::string name, StringList names, StringList types,
             const std::vector<StringList>& rows = {})
      : name(std::move(name)),
        names(std::move(names)),
        types(std::move(types)),
        columns(this->names.size()) {
    for (const StringList& row : rows) AddRow(row);
  }

  // A table given column by column; the columns may differ in length.
  static PlainTable WithColumns(std::string name, StringList names,
                                StringList types,
                                std::vector<StringList> columns) {
    PlainTable t(std::move(name), std::move(names), std::move(types));
    t.columns = std::move(columns);
    return t;
  }

  // Appends an attribute, with an empty column.
  void AddAttribute(std::string attribute_name, std::string type) {
    names.push_back(std::move(attribute_name));
    types.push_back(std::move(type));
    columns.emplace_back();
  }

  void AddRow(const StringList& row) {
    if (row.size() != columns.size()) {
      throw std::invalid_argument("a row of " + std::to_string(row.size()) +
                                  " values for " +
                                  std::to_string(columns.size()) + " columns");
    }
    for (size_t i = 0; i < row.size(); ++i) columns[i].push_back(row[i]);
  }

  // The number of values in the first column, as Table::GetRowNum counts.
  size_t RowCount() const { return columns.empty() ? 0 : columns[0].size(); }

  // Whether every column holds RowCount() values.
  bool Rectangular() const {
    return std::all_of(
        columns.begin(), columns.end(),
        [this](const StringList& c) { return c.size() == RowCount(); });
  }

  // The rows of a rectangular table.
  std::vector<StringList> Rows() const {
    std::vector<StringList> rows(RowCount());
    for (size_t k = 0; k < rows.size(); ++k) {
      for (const StringList& column : columns) rows[k].push_back(column[k]);
    }
    return rows;
  }

  bool operator==(const PlainTable&) const = default;

  std::string name;
  StringList names;
  StringList types;                 // as many as names
  std::vector<StringList> columns;  // as many as names
};

// Prints the header, then the rows, or the columns one by one when they
// differ in length.
inline std::ostream& operator<<(std::ostream& os, const PlainTable& t) {
  os << Quote(t.name) << "(";
  for (size_t i = 0; i < t.names.size(); ++i) {
    os << (i ? ", " : "") << Quote(t.names[i]) << " "
       << (i < t.types.size() ? Quote(t.types[i]) : "?");
  }
  os << ")";
  if (!t.Rectangular()) {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      os << "\n  column " << i + 1 << ":";
      for (const std::string& v : t.columns[i]) os << " " << Quote(v);
    }
    return os;
  }
  for (const StringList& row : t.Rows()) {
    os << "\n  ";
    for (size_t i = 0; i < row.size(); ++i)
      os << (i ? "," : "") << Quote(row[i]);
  }
  return os;
}

// A value: `tag` followed by the digits of `n`.
inline std::string Tagged(char tag, size_t n) {
  std::string value(1, tag);
  return value += std::to_string(n);
}

// Reads `t` through its positional accessors.
inline PlainTable ToPlain(const Table& t) {
  PlainTable plain(t.GetName(), {}, {});
  for (int pos = 1; pos <= t.GetColNum(); ++pos) {
    plain.names.push_back(t.GetAName(pos));
    plain.types.push_back(t.GetAType(pos));
    plain.columns.push_back(t.GetColumn(pos));
  }
  return plain;
}

// Builds a rectangular `plain` with the calls a reader of the input makes.
inline Table ToTable(const PlainTable& plain) {
  Table t(plain.name);
  if (plain.names.empty()) return t;
  t.SetAttribs(plain.names, plain.types);
  for (const StringList& row : plain.Rows()) t.InsertRow(row);
  return t;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_PLAIN_TABLE_H_
