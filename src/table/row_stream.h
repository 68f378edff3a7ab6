// The two ends of a stream of rows: RowSource gives rows one at a time,
// RowSink takes them. A row is passed as an array of views, one value per
// attribute in attribute order; what the views point into belongs to the
// source. Neither interface is thread-safe.

#ifndef NATJOIN_TABLE_ROW_STREAM_H_
#define NATJOIN_TABLE_ROW_STREAM_H_

#include <cstdint>
#include <string_view>

namespace natjoin::internal {

// Gives the rows of a relation, in order.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Stores the next row's values in values[0] to values[width - 1], width
  // being the number of the relation's attributes, and returns true; returns
  // false after the last row. The views stay valid until the next call, or
  // as long as the source when ViewsLast().
  virtual bool Next(std::string_view* values) = 0;

  // True when the views of every row given stay valid as long as the
  // source: its rows are held elsewhere, not read into a buffer.
  virtual bool ViewsLast() const { return false; }

  // The number the source gives the row Next() gave last, for sources that
  // number their rows; 0 for the others.
  virtual uint64_t number() const { return 0; }
};

// Receives the rows of a result, in order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // `values` holds one value per result attribute, in attribute order.
  virtual void Write(const std::string_view* values) = 0;

  // Called, by writers that know it, before the rows made from the row
  // `number` of their source, for sinks that keep track of it.
  virtual void BeginRow(uint64_t /*number*/) {}
};

}  // namespace natjoin::internal

#endif  // NATJOIN_TABLE_ROW_STREAM_H_
