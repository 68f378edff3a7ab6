// Rows in spill files. A row is stored as one record: its length, a
// sequence number, and its values, each with its length (lengths as
// variable-length integers). SpillWriter appends records through a buffer;
// SpillReader reads those of a range of a file back, in order. Neither is
// thread-safe.

#ifndef NATJOIN_SPILL_SPILL_ROWS_H_
#define NATJOIN_SPILL_SPILL_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spill/spill.h"
#include "table/row_stream.h"
#include "util/range_reader.h"

namespace natjoin::internal {

// Decodes the record at `*p`, a whole one, into its sequence number and
// `width` values (views into the record), and moves `*p` past it.
void DecodeRecord(const char** p, size_t width, uint64_t* seq,
                  std::string_view* values);

class SpillWriter {
 public:
  // Appends to `file`, which must outlive the writer, through a buffer of
  // `buffer_size` bytes; a longer record goes through it in pieces.
  SpillWriter(SpillFile* file, size_t buffer_size);

  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;

  // Appends the row `values[0..width)` with the sequence number `seq`.
  void Write(uint64_t seq, const std::string_view* values, size_t width);

  // Appends the byte `b` alone, for files of bytes rather than rows.
  void WriteByte(uint8_t b) {
    buffer_.push_back(static_cast<char>(b));
    if (buffer_.size() >= buffer_size_) Flush();
  }

  // Appends what the buffer holds to the file.
  void Flush();

  // The bytes written so far, buffered ones included: the offset in the
  // file of the next record.
  uint64_t offset() const { return flushed_ + buffer_.size(); }

 private:
  // Write() of a record of `body` bytes after its length, longer than the
  // buffer.
  void WriteInPieces(uint64_t body, uint64_t seq,
                     const std::string_view* values, size_t width);
  // Appends `bytes` through the buffer, flushing it each time it is full.
  void Put(std::string_view bytes);

  SpillFile* file_;
  size_t buffer_size_;
  std::string buffer_;
  uint64_t flushed_ = 0;
};

// The rows of the records in bytes [begin, end) of a file, in order.
class SpillReader final : public RowSource {
 public:
  // Reads through a buffer of `buffer_size` bytes, grown to the size of a
  // record that needs more while Next() gives it. REQUIRES: [begin, end) holds
  // whole records of `width` values, written and flushed; `file` outlives the
  // reader.
  SpillReader(SpillFile* file, uint64_t begin, uint64_t end, size_t width,
              size_t buffer_size);

  SpillReader(const SpillReader&) = delete;
  SpillReader& operator=(const SpillReader&) = delete;

  // The views stay valid until the next call.
  bool Next(std::string_view* values) override;

  // The sequence number of the row Next() gave last.
  uint64_t number() const override { return seq_; }

  // The sequence number of the next row, without reading it past, nor
  // holding more of it than its start. REQUIRES: !AtEnd()
  uint64_t PeekSeq() {
    if (!head_loaded_) LoadHead();
    return head_seq_;
  }

  // True when no row is left.
  bool AtEnd() const { return !head_loaded_ && reader_.AtEnd(); }

  // Lets go of what the buffer holds for the row Next() gave last, once its
  // views are no longer used: frees the buffer at the end of the rows, else
  // returns it to its size when it grew for that row.
  void LetGo() {
    if (AtEnd()) {
      reader_.Release();
    } else {
      reader_.Shrink();
    }
  }

 private:
  // Reads the length and sequence number of the record at the reader's
  // position.
  void LoadHead();

  RangeReader reader_;
  size_t width_;
  uint64_t seq_ = 0;
  // Set while the next record's length and sequence number are read.
  bool head_loaded_ = false;
  size_t head_size_ = 0;
  size_t head_start_ = 0;  // of its values, after its length and number
  uint64_t head_seq_ = 0;
};

// The bytes [0, end) of a file that SpillWriter::WriteByte() wrote, one at a
// time.
class SpillByteReader {
 public:
  SpillByteReader(SpillFile* file, uint64_t end, size_t buffer_size);

  // Reads the next byte into `*b`; false at the end.
  bool Next(uint8_t* b) {
    if (!reader_.Ensure(1)) return false;
    *b = static_cast<uint8_t>(*reader_.data());
    reader_.Consume(1);
    return true;
  }

  // The number of bytes read so far.
  uint64_t position() const { return reader_.position(); }

 private:
  RangeReader reader_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_SPILL_SPILL_ROWS_H_
