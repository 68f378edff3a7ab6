// RangeReader reads the bytes of a range of a RangeSource, a file that can
// be read at any offset, through one buffer of its own. Its user takes items
// (records, lines, bytes) from the front of what is buffered: Ensure() makes
// the next `n` bytes buffered, moving the bytes not taken yet to the front of
// the buffer and reading more behind them. The buffer keeps the size it was
// given until a single item needs more than it holds: it is then grown
// once, to that item's size. A RangeReader owns its buffer; the source must
// outlive it. Not thread-safe.

#ifndef NATJOIN_UTIL_RANGE_READER_H_
#define NATJOIN_UTIL_RANGE_READER_H_

#include <cstddef>
#include <cstdint>

#include "util/large_allocator.h"

namespace natjoin::internal {

// What a RangeReader reads: bytes at any offset.
class RangeSource {
 public:
  // Reads up to `n` bytes at `offset` into `buffer` and returns how many:
  // fewer than `n` when fewer are at hand, 0 only where the source ends.
  // May throw errors of its own.
  virtual size_t Read(uint64_t offset, char* buffer, size_t n) = 0;

  // Throws the error of a source that ends before a range read from it
  // does: a RangeReader calls it when Read() gives no byte inside its range.
  [[noreturn]] virtual void ThrowEndedEarly() = 0;

 protected:
  ~RangeSource() = default;
};

class RangeReader {
 public:
  // Reads bytes [begin, end) of `source` through a buffer of `buffer_size`
  // bytes, allocated by the first read. REQUIRES: begin <= end
  RangeReader(RangeSource* source, uint64_t begin, uint64_t end,
              size_t buffer_size)
      : source_(source), offset_(begin), end_(end), buffer_size_(buffer_size) {}

  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  // Makes the `n` bytes from position() on buffered, or all the range has
  // left when that is fewer; returns whether `n` are. When it reads, it
  // moves the buffered bytes, which ends the views of them taken before,
  // and grows the buffer if `n` exceeds its size, or returns it to its size
  // once `n` no longer does. Throws what the source throws.
  bool Ensure(size_t n) { return available() >= n || Fill(n); }

  // The buffered bytes from position() on: available() of them.
  const char* data() const { return pos_; }
  size_t available() const { return static_cast<size_t>(limit_ - pos_); }

  // Moves position() past `n` bytes. REQUIRES: n <= available()
  void Consume(size_t n) { pos_ += n; }

  // The offset in the source of data().
  uint64_t position() const { return offset_ - available(); }
  uint64_t end() const { return end_; }

  // True when position() is the end of the range.
  bool AtEnd() const { return pos_ == limit_ && offset_ == end_; }
  // True when the range's last byte has been read into the buffer.
  bool AllBuffered() const { return offset_ == end_; }

  // The size of the buffer: 0 before the first read.
  size_t buffer_size() const { return buffer_.size(); }

  // Frees the buffer, once nothing more is to be read.
  // REQUIRES: AtEnd()
  void Release() {
    buffer_ = LargeBuffer();
    pos_ = limit_ = nullptr;
  }

  // Returns a buffer grown for a long item to its size, keeping the bytes
  // not taken yet, when they fit there: a reader that waits while others
  // are read need not hold the long item it gave last. Ends the views taken
  // before.
  void Shrink() {
    if (buffer_.size() > buffer_size_ && available() <= buffer_size_) {
      Resize(buffer_size_);
    }
  }

 private:
  // Ensure() when fewer than `n` bytes are buffered.
  bool Fill(size_t n);
  // Moves the bytes not taken yet to the front of a new buffer of `size`
  // bytes. REQUIRES: size >= available()
  void Resize(size_t size);

  RangeSource* source_;
  uint64_t offset_;  // of the first byte not read into the buffer yet
  uint64_t end_;
  size_t buffer_size_;
  LargeBuffer buffer_;
  char* pos_ = nullptr;    // the byte at position()
  char* limit_ = nullptr;  // the end of the bytes read into the buffer
};

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_RANGE_READER_H_
