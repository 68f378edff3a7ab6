// A Table seen as a relation for the join engine: its attributes as views,
// its row count, and its rows as a RowSource. Everything here refers to the
// table's own strings and values, which must outlive the views and the
// source and stay unchanged while they are used. Not thread-safe.

#ifndef NATJOIN_TABLE_TABLE_ROWS_H_
#define NATJOIN_TABLE_TABLE_ROWS_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "natjoin/table.h"
#include "table/row_stream.h"
#include "table/schema_merge.h"
#include "table/value_list.h"

namespace natjoin::internal {

// The rows of a Table, as many as its first column has values. A value that
// a column shorter than the first lacks is given as empty.
class TableRowSource final : public RowSource {
 public:
  explicit TableRowSource(const Table& table);
  bool Next(std::string_view* values) override;
  bool ViewsLast() const override { return true; }

 private:
  std::vector<const ValueList*> columns_;
  size_t rows_ = 0;
  size_t next_ = 0;
};

// The attributes of `table`, in order, viewed.
std::vector<AttributeRef> AttributesOf(const Table& table);

// Returns the row count of a table whose columns all hold the same number
// of values; throws std::invalid_argument for one whose columns differ.
size_t RowCount(const Table& table);

}  // namespace natjoin::internal

#endif  // NATJOIN_TABLE_TABLE_ROWS_H_
