// The library's own access to a table's columns: the definition of
// Table::Column, and what the join, the text form and the reader need beyond
// Table's public interface: walking the column list, the store that keeps a
// table's bytes alive, and installing columns whose values are already
// stored.
//
// Inside a table, a column's internal::ValueList has no store of its own: the
// table's store keeps the bytes of every column alive.
//
// Nothing here is installed. Column pointers obtained here stay valid until
// the table is next changed, assigned to or destroyed.

#ifndef NATJOIN_TABLE_TABLE_ACCESS_H_
#define NATJOIN_TABLE_TABLE_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "natjoin/table.h"
#include "table/value_list.h"

namespace natjoin {

struct Table::Column {
  Column(std::string name, std::string type, internal::ValueList values,
         Column* next)
      : name(std::move(name)),
        type(std::move(type)),
        values(std::move(values)),
        next(next) {}

  std::string name;
  std::string type;
  internal::ValueList values;
  Column* next;
};

namespace internal {

// The value of Table::value_bytes_ while the table has not counted them.
inline constexpr size_t kUnknownBytes = SIZE_MAX;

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

  // The store that keeps the bytes of `table`'s values alive; null when the
  // table has none.
  static const ValueStore* StoreOf(const Table& table) {
    return table.store_.get();
  }

  // Replaces all attributes of `table` with `columns`, in order, taking
  // their values as they are; columns of different lengths are allowed. The
  // table comes to keep alive the stores of the columns' lists and `shared`;
  // every value's bytes must be kept alive by one of them, or outlive the
  // table. `value_bytes` is the sum of ValueList::Footprint() over the
  // values, when the caller knows it. The name is kept. On failure `table`
  // is unchanged.
  static void SetColumns(Table* table, std::vector<ColumnData> columns,
                         ValueStore shared = ValueStore(),
                         size_t value_bytes = kUnknownBytes);

  // Copies the values of `table` into a store of their own when its store
  // holds more than twice the bytes of the values plus 64 KiB, so that the
  // table holds memory in proportion to its values. On failure `table` is
  // unchanged.
  static void FitStore(Table* table) {
    ReplaceValues(table, nullptr, nullptr, table->ValueBytes());
  }

  // Makes `*values` the values of `column` of `table` (no column changes
  // when `column` is null), `value_bytes` being the sum of
  // ValueList::Footprint() over the table's values afterwards; then fits the
  // store as FitStore() does. The bytes of `*values` are kept alive by the
  // table's store. On failure `table` is unchanged.
  static void ReplaceValues(Table* table, Table::Column* column,
                            ValueList* values, size_t value_bytes);
};

}  // namespace internal
}  // namespace natjoin

#endif  // NATJOIN_TABLE_TABLE_ACCESS_H_
