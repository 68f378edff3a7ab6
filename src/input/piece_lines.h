// PieceLines hands out the lines of a range of an input file that is read in
// pieces, split as TakeLine() splits them. It holds one buffer of the
// input's piece size, or of the range when that is smaller, grown to the
// length of a longer line handed out; a line skipped is never held whole.
// Not thread-safe.

#ifndef NATJOIN_INPUT_PIECE_LINES_H_
#define NATJOIN_INPUT_PIECE_LINES_H_

#include <cstdint>
#include <string_view>

#include "input/input_file.h"
#include "util/range_reader.h"

namespace natjoin::internal {

class PieceLines {
 public:
  // The lines of bytes [begin, end) of `input`, which must outlive the
  // PieceLines. REQUIRES: begin <= end <= input.size()
  PieceLines(const InputFile& input, uint64_t begin, uint64_t end);

  PieceLines(const PieceLines&) = delete;
  PieceLines& operator=(const PieceLines&) = delete;

  // Sets `*line` to the next line, without its line end, and returns true;
  // returns false at the end of the range. The line stays valid until the
  // next call. Throws InputReadError when the input cannot be read.
  bool Next(std::string_view* line);

  // Moves past the next line without holding it whole: `*length` is then
  // its length without its line end, and `*commas` the commas in it.
  // Returns false at the end of the range. Throws InputReadError when the
  // input cannot be read.
  bool Skip(uint64_t* length, size_t* commas);

  // Where the next line starts in the file.
  uint64_t offset() const { return reader_.position(); }

 private:
  // Reads more of the range after the bytes held, moving those not handed
  // out yet to the front of the buffer and growing it when they fill it.
  void ReadMore();
  // The bytes from `from` to the end of its line, the line feed included,
  // or to the end of the range; read without being held.
  uint64_t LineRest(uint64_t from);

  InputFileSource source_;
  RangeReader reader_;
  size_t scanned_ = 0;  // bytes from offset() on known to hold no line feed
};

}  // namespace natjoin::internal

#endif  // NATJOIN_INPUT_PIECE_LINES_H_
