// TextFormWriter writes a table in its text form to a byte sink: the header
// line `name(a1 t1, a2 t2)`, then one line per row with the values separated
// by ",". Every line ends with "\n". A table without attributes is written
// as `name()` and has no rows.
//
// Bytes are gathered in a buffer the writer owns and handed to the sink in
// large pieces; Flush() hands over the rest. Not thread-safe. operator<< on
// a Table (natjoin/table.h) is this writer over an output stream.

#ifndef NATJOIN_TABLE_TEXT_FORM_H_
#define NATJOIN_TABLE_TEXT_FORM_H_

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "table/row_stream.h"
#include "table/schema_merge.h"
#include "util/large_allocator.h"

namespace natjoin::internal {

// Receives bytes in order. May throw to stop the writing.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Append(std::string_view bytes) = 0;
};

class TextFormWriter final : public RowSink {
 public:
  // Writes to `out`, gathering up to `buffer_size` bytes. REQUIRES:
  // buffer_size > 0.
  TextFormWriter(ByteSink* out, size_t buffer_size);

  // Writes `bytes` as they are, after what is already written.
  void WriteBytes(std::string_view bytes);

  // Writes the header line and makes each row `attributes.size()` values.
  void WriteHeader(std::string_view name,
                   const std::vector<AttributeRef>& attributes);

  // Writes one row line. REQUIRES: WriteHeader() was called.
  void Write(const std::string_view* values) override;

  // Hands everything written so far to the sink.
  void Flush();

 private:
  size_t Free() const { return static_cast<size_t>(limit_ - end_); }

  // Copies n bytes; values are mostly short, and a call to memcpy costs
  // more than copying them.
  static void CopyShort(const char* from, size_t n, char* to) {
    if (n >= 8 && n <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
  }
  void Put(std::string_view bytes) {
    if (bytes.size() > Free()) {
      WriteBytes(bytes);
      return;
    }
    CopyShort(bytes.data(), bytes.size(), end_);
    end_ += bytes.size();
  }
  void Put(char c) {
    if (end_ == limit_) Flush();
    *end_++ = c;
  }

  ByteSink* out_;
  LargeBuffer buffer_;
  char* end_;
  char* limit_;
  size_t width_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_TABLE_TEXT_FORM_H_
