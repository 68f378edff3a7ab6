// The library's own access to a table's columns: the definition of
// Table::Column, and the two operations that the join, the text form and the
// reader need beyond Table's public interface: walking the column list and
// installing columns whose values are already stored.
//
// Nothing here is installed. Column pointers obtained here stay valid until
// the table is next changed, assigned to or destroyed.

#ifndef NATJOIN_TABLE_TABLE_ACCESS_H_
#define NATJOIN_TABLE_TABLE_ACCESS_H_

#include <string>
#include <utility>
#include <vector>

#include "natjoin/table.h"
#include "table/value_list.h"

namespace natjoin {

struct Table::Column {
  Column(std::string name, std::string type, ValueList values, Column* next)
      : name(std::move(name)),
        type(std::move(type)),
        values(std::move(values)),
        next(next) {}

  std::string name;
  std::string type;
  ValueList values;
  Column* next;
};

namespace internal {

// One attribute for TableAccess::SetColumns.
struct ColumnData {
  std::string name;
  std::string type;
  ValueList values;
};

class TableAccess {
 public:
  // The first column of `table`; null when it has no attributes.
  static const Table::Column* FirstColumn(const Table& table) {
    return table.columns_;
  }

  // The values of each column of `table`, in attribute order.
  static std::vector<const ValueList*> ValuesOf(const Table& table) {
    std::vector<const ValueList*> values;
    for (const Table::Column* c = table.columns_; c != nullptr; c = c->next) {
      values.push_back(&c->values);
    }
    return values;
  }

  // Replaces all attributes of `table` with `columns`, in order, taking
  // their values as they are; columns of different lengths are allowed. The
  // name is kept. On failure `table` is unchanged.
  static void SetColumns(Table* table, std::vector<ColumnData> columns);
};

}  // namespace internal
}  // namespace natjoin

#endif  // NATJOIN_TABLE_TABLE_ACCESS_H_
