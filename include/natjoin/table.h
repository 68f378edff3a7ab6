// Table is a named relation held column by column: an ordered, singly linked
// list of Table::Column records, one per attribute, each holding the
// attribute's name, its type and its values (one text value per row).
//
// Table is a value type: a copy behaves as a deep copy and carries the name.
// Everything is text: names, types and values are stored exactly as given and
// compared byte for byte. Nothing is validated beyond the preconditions
// stated below, and a call outside them throws std::out_of_range or
// std::invalid_argument instead of misbehaving. A mutator or assignment that
// throws, std::bad_alloc included, leaves the table exactly as it was.
//
// Accessors return copies; no reference into a table's storage leaves it.
//
// Positions of attributes count from 1; row indexes count from 0.
//
// Memory: a table keeps the bytes of its values in append-only storage, and
// 8 bytes per value that refer to them (up to twice that while a column has
// room to grow). A copy, and the result of a join, share the bytes of the
// tables they come from instead of copying them; bytes once stored never
// change, so sharing is invisible. What a table holds stays in proportion to
// its own values: at most about twice their bytes plus 64 KiB, besides the
// references and its attribute list. Where sharing would exceed that (a join
// result that uses less than half of its operands' bytes, or a table whose
// InsertColumn left most of its bytes unused), the table copies its values
// into storage of its own. So a small result never keeps the storage of a
// large operand alive once the operand is gone.
//
// Thread safety: const methods of one Table may be called concurrently from
// several threads without synchronization. Distinct Tables, copies of one
// table included, may be changed concurrently: copies share no mutable
// state. A Table that is being changed (by a non-const method or by
// assignment) needs external synchronization with every other use of it.

#ifndef NATJOIN_TABLE_H_
#define NATJOIN_TABLE_H_

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace natjoin {

namespace internal {
class TableAccess;
class ValueStore;
}  // namespace internal

using StringList = std::vector<std::string>;

class Table {
 public:
  // One attribute: its name, its type, the column of its values (one per
  // row) and the link to the next attribute, null at the last. A column owns
  // its name, type and values; it does not own its successor. The record is
  // defined inside the library, which alone creates, walks and releases
  // columns; users read a table through the accessors below.
  struct Column;

  // A table without attributes, named "" or `name`.
  Table() = default;
  explicit Table(std::string name) : name_(std::move(name)) {}

  Table(const Table& other);
  Table& operator=(const Table& other);
  // A moved-from table is left without attributes and with the empty name,
  // as Table() makes it; it may be used and assigned to again.
  Table(Table&& other) noexcept;
  Table& operator=(Table&& other) noexcept;
  ~Table();

  // Replaces all attributes with one column per name, without values; the
  // i-th column gets names[i] and types[i]. Extra types are ignored.
  // REQUIRES: !names.empty() && types.size() >= names.size()
  void SetAttribs(StringList names, StringList types);

  // Inserts an attribute without values so that it is at position `pos`.
  // REQUIRES: 1 <= pos <= GetColNum() + 1
  void InsertAttrib(int pos, std::string name, std::string type);

  // Appends value i to the attribute at position i + 1. An empty row changes
  // nothing. REQUIRES: row.empty() || row.size() == GetColNum()
  void InsertRow(StringList row);

  // Replaces the values of the attribute at `pos`; any length is accepted.
  // REQUIRES: 1 <= pos <= GetColNum()
  void InsertColumn(int pos, StringList values);

  std::string GetName() const { return name_; }
  // The number of attributes. Throws std::overflow_error when it exceeds
  // INT_MAX instead of narrowing it.
  int GetColNum() const;
  // The number of values of the first column; 0 without attributes. Throws
  // std::overflow_error when it exceeds INT_MAX, as a cross product can.
  int GetRowNum() const;
  // Value `k` of every column, in attribute order; empty without attributes.
  // REQUIRES: 0 <= k and every column holds more than k values
  StringList GetRow(int k) const;
  // REQUIRES: 1 <= pos <= GetColNum() for these three.
  StringList GetColumn(int pos) const;
  std::string GetAName(int pos) const;
  std::string GetAType(int pos) const;
  StringList GetANames() const;
  StringList GetATypes() const;

  void Swap(Table& other) noexcept;

 private:
  friend class internal::TableAccess;

  // Deletes a store, whose type only the library defines.
  struct StoreDeleter {
    void operator()(internal::ValueStore* store) const noexcept;
  };
  using StorePtr = std::unique_ptr<internal::ValueStore, StoreDeleter>;

  // Returns the column at `pos`, or throws std::out_of_range naming `op`.
  Column* ColumnAt(const char* op, int pos) const;
  size_t ColumnCount() const;
  void ReleaseColumns() noexcept;
  // The store that new values are copied into, made when first needed.
  internal::ValueStore& WritableStore();
  // The bytes that copies of all values would take, counted when unknown.
  size_t ValueBytes();

  std::string name_;
  Column* columns_ = nullptr;
  StorePtr store_;          // keeps the values' bytes alive; null if none
  size_t value_bytes_ = 0;  // see ValueBytes()
};

// Returns a copy of `s` in which every byte from 'A' to 'Z' is replaced by the
// matching byte from 'a' to 'z'; every other byte is kept.
std::string LowerCase(const std::string& s);

// The natural join of `left` and `right`, named "result": attributes merged in
// lower-cased name order, rows paired on every attribute common to both (equal
// name and type), left rows outer and right rows inner, in row order. Without
// a common attribute the result is the cross product. The result shares the
// operands' bytes, or holds copies of its values when it would use less than
// half of them (see Memory above). Throws std::bad_alloc when the result
// cannot be held, and std::length_error naming the limit when `right` has
// more than 4294967294 rows; neither operand changes.
// REQUIRES: in each operand, every column holds the same number of values;
// otherwise throws std::invalid_argument
Table operator+(const Table& left, const Table& right);

// Writes the table text form: the header line `name(a1 t1, a2 t2)`, then one
// line per row with the values separated by ",". A table without attributes
// is written as `name()`. The first column's length is the number of rows
// written: a value missing from a shorter column is written empty, and the
// values of a longer column beyond that length are not written.
std::ostream& operator<<(std::ostream& out, const Table& table);

}  // namespace natjoin

#endif  // NATJOIN_TABLE_H_
