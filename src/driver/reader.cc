/*
 * Turns a block's row text into values and tables. BlockRowSource yields one row per Next call,
 * either from the block's text in memory or through a piece reader over the block's byte range in
 * the file, and splits it at commas. BuildTable drains such a source into one value list per
 * attribute, then moves the lists into a table.
 */
#include "driver/reader.h"

#include <utility>

#include "driver/byte_scan.h"
#include "table/table_access.h"

namespace natjoin::internal {

namespace {

// Splits `row` at every comma into values[0] to values[width - 1]. A row of
// fewer values, as a file rewritten since it was checked may give, ends in
// empty values.
void SplitRow(std::string_view row, size_t width, std::string_view* values) {
  // Width must be at least 1. For width 3, "a,b" gives "a", "b" and an empty value; for width 2,
  // "a,b,c" gives "a" and "b,c", because the last value takes the rest of the row.
  const char* p = row.data();
  const char* end = p + row.size();
  for (size_t i = 0; i + 1 < width; ++i) {
    const char* comma = FindByte(p, end, ',');
    if (comma == nullptr) comma = end;
    values[i] = std::string_view(p, static_cast<size_t>(comma - p));
    // At the end p stays put, since stepping past a comma that is not there would leave the row.
    p = comma == end ? end : comma + 1;
  }
  values[width - 1] = std::string_view(p, static_cast<size_t>(end - p));
}

}  // namespace

BlockRowSource::BlockRowSource(const BlockLayout& block,
                               const InputFile* pieces)
    : rows_(block.rows), width_(block.attribute_count) {
  if (pieces != nullptr) {
    pieces_.emplace(*pieces, block.rows_offset,
                    block.rows_offset + block.rows_bytes);
  }
}

bool BlockRowSource::Next(std::string_view* values) {
  std::string_view row;
  if (pieces_) {
    // False means no rows are left, and values is then untouched.
    if (!pieces_->Next(&row)) return false;
  } else {
    if (pos_ >= rows_.size()) return false;
    row = TakeLine(rows_, &pos_);
  }
  SplitRow(row, width_, values);
  return true;
}

Table BuildTable(const BlockLayout& block,
                 const std::shared_ptr<const ByteArena>& storage,
                 const InputFile* pieces) {
  const std::vector<AttributeRef> attributes = BlockAttributes(block);
  const size_t width = attributes.size();
  std::vector<ValueList> columns(width);
  for (ValueList& column : columns) {
    column.ShareArena(storage);
    column.Reserve(block.row_count);
  }
  std::vector<std::string_view> values(width);
  BlockRowSource rows(block, pieces);
  // The append call is a parameter so that the choice between the two is made once, outside the
  // row loop.
  const auto append_rows = [&](auto append) {
    while (rows.Next(values.data())) {
      for (size_t i = 0; i < width; ++i) append(columns[i], values[i]);
    }
  };
  if (pieces != nullptr) {
    append_rows([](ValueList& c, std::string_view v) { c.Append(v); });
  } else {
    append_rows([](ValueList& c, std::string_view v) { c.AppendShared(v); });
  }
  std::vector<internal::ColumnData> data;
  data.reserve(width);
  for (size_t i = 0; i < width; ++i) {
    // Names and types are copied into strings of the table's own, while the value lists are moved.
    data.push_back({std::string(attributes[i].name),
                    std::string(attributes[i].type), std::move(columns[i])});
  }
  Table table{std::string(block.name)};
  internal::TableAccess::SetColumns(&table, std::move(data));
  return table;
}

}  // namespace natjoin::internal
