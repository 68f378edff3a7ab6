#include "input/reader.h"

#include <utility>

#include "table/table_access.h"
#include "util/byte_scan.h"

namespace natjoin::internal {

namespace {

// Splits the line from `p` to its "\n" (or `end`) at its first `width` - 1
// commas into values[0] to values[width - 1], and returns where the next
// line starts. A "\r" right before the "\n" belongs to the line end. A row
// of fewer values, as a file rewritten since it was checked may give, ends
// in empty values. Line ends and commas are found 16 bytes at a time.
const char* TakeRow(const char* p, const char* end, size_t width,
                    std::string_view* values) {
  size_t i = 0;           // the value being read
  const char* value = p;  // where it starts
  const char* lf =
      WalkCommasAndLineEnds(p, end, [&](const char* at, bool at_line_end) {
        if (at_line_end) return false;
        if (i + 1 < width) {
          values[i++] =
              std::string_view(value, static_cast<size_t>(at - value));
          value = at + 1;
        }
        return true;
      });
  const char* last = lf == end ? end : LineEnd(value, lf);
  values[i] = std::string_view(value, static_cast<size_t>(last - value));
  while (++i < width) values[i] = std::string_view();
  return lf == end ? end : lf + 1;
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
  if (pieces_) {
    std::string_view row;
    if (!pieces_->Next(&row)) return false;
    TakeRow(row.data(), row.data() + row.size(), width_, values);
    return true;
  }
  if (pos_ >= rows_.size()) return false;
  const char* const text = rows_.data();
  pos_ = static_cast<size_t>(
      TakeRow(text + pos_, text + rows_.size(), width_, values) - text);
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
    data.push_back({std::string(attributes[i].name),
                    std::string(attributes[i].type), std::move(columns[i])});
  }
  Table table{std::string(block.name)};
  internal::TableAccess::SetColumns(&table, std::move(data));
  return table;
}

}  // namespace natjoin::internal
