#include "input/piece_lines.h"

#include <algorithm>

#include "util/byte_scan.h"

namespace natjoin::internal {

PieceLines::PieceLines(const InputFile& input, uint64_t begin, uint64_t end)
    : source_(input),
      reader_(&source_, begin, end,
              static_cast<size_t>(
                  std::min<uint64_t>(input.piece_size(), end - begin))) {}

bool PieceLines::Next(std::string_view* line) {
  if (reader_.AtEnd()) {
    reader_.Release();
    return false;
  }
  const char* lf = nullptr;
  for (;;) {
    const char* held = reader_.data();
    lf = FindByte(held + scanned_, held + reader_.available(), '\n');
    if (lf != nullptr || reader_.AllBuffered()) break;
    scanned_ = reader_.available();
    ReadMore();
  }
  const char* begin = reader_.data();
  size_t length = lf ? static_cast<size_t>(lf - begin) : reader_.available();
  reader_.Consume(lf ? length + 1 : length);
  scanned_ = 0;
  if (lf && length > 0 && begin[length - 1] == '\r') --length;
  *line = std::string_view(begin, length);
  return true;
}

bool PieceLines::Skip(uint64_t* length, size_t* commas) {
  if (reader_.AtEnd()) {
    reader_.Release();
    return false;
  }
  *length = 0;
  *commas = 0;
  bool cr_last = false;  // whether the last byte passed is a CR
  // Reads only once every byte held is passed, so the buffer never grows.
  while (reader_.Ensure(1)) {
    const char* p = reader_.data();
    const char* const held = p + reader_.available();
    const char* lf = FindByte(p, held, '\n');
    const char* stop = lf != nullptr ? lf : held;
    const auto passed = static_cast<size_t>(stop - p);
    *commas += CountByte(p, stop, ',');
    if (passed > 0) cr_last = stop[-1] == '\r';
    *length += passed;
    if (lf != nullptr) {
      reader_.Consume(passed + 1);
      if (cr_last) --*length;
      break;
    }
    reader_.Consume(passed);
  }
  scanned_ = 0;
  return true;
}

uint64_t PieceLines::LineRest(uint64_t from) {
  constexpr size_t kScan = size_t{64} << 10;
  RangeReader scan(&source_, from, reader_.end(), kScan);
  while (scan.Ensure(1)) {
    const char* p = scan.data();
    const char* lf = FindByte(p, p + scan.available(), '\n');
    if (lf != nullptr) {
      return scan.position() - from + static_cast<uint64_t>(lf - p) + 1;
    }
    scan.Consume(scan.available());
  }
  return reader_.end() - from;
}

void PieceLines::ReadMore() {
  const size_t held = reader_.available();
  if (held > 0 && held == reader_.buffer_size()) {
    // A line longer than the buffer: grow it to hold the whole line once,
    // rather than by steps that each hold the old buffer beside the new.
    reader_.Ensure(held + LineRest(reader_.position() + held));
  } else {
    reader_.Ensure(held + 1);
  }
}

}  // namespace natjoin::internal
