#include "input/piece_lines.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "util/byte_scan.h"

namespace natjoin::internal {

PieceLines::PieceLines(const InputFile& input, uint64_t begin, uint64_t end)
    : input_(input), offset_(begin), read_(begin), end_(end) {}

bool PieceLines::Next(std::string_view* line) {
  if (offset_ == end_) {
    buffer_ = LargeBuffer();
    return false;
  }
  const char* lf = nullptr;
  for (;;) {
    lf = FindByte(buffer_.data() + scanned_, buffer_.data() + held_, '\n');
    if (lf != nullptr || read_ == end_) break;
    scanned_ = held_;
    ReadMore();
  }
  const char* begin = buffer_.data() + begin_;
  size_t length = lf ? static_cast<size_t>(lf - begin) : held_ - begin_;
  const size_t taken = lf ? length + 1 : length;
  begin_ += taken;
  scanned_ = begin_;
  offset_ += taken;
  if (lf && length > 0 && begin[length - 1] == '\r') --length;
  *line = std::string_view(begin, length);
  return true;
}

bool PieceLines::Skip(uint64_t* length, size_t* commas) {
  if (offset_ == end_) {
    buffer_ = LargeBuffer();
    return false;
  }
  *length = 0;
  *commas = 0;
  bool cr_last = false;  // whether the last byte passed is a CR
  for (;;) {
    if (begin_ == held_) {
      if (read_ == end_) break;
      scanned_ = begin_;
      ReadMore();
    }
    const char* p = buffer_.data() + begin_;
    const char* const held = buffer_.data() + held_;
    const char* lf = FindByte(p, held, '\n');
    const char* stop = lf != nullptr ? lf : held;
    const auto passed = static_cast<size_t>(stop - p);
    *commas += CountByte(p, stop, ',');
    if (passed > 0) cr_last = stop[-1] == '\r';
    *length += passed;
    begin_ += passed;
    offset_ += passed;
    if (lf != nullptr) {
      ++begin_;
      ++offset_;
      if (cr_last) --*length;
      break;
    }
  }
  scanned_ = begin_;
  return true;
}

uint64_t PieceLines::LineRest(uint64_t from) const {
  constexpr size_t kScan = size_t{64} << 10;
  const std::unique_ptr<char[]> scan(new char[kScan]);
  uint64_t at = from;
  while (at < end_) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kScan, end_ - at));
    input_.ReadAt(at, scan.get(), n);
    const char* lf = FindByte(scan.get(), scan.get() + n, '\n');
    if (lf != nullptr)
      return at - from + static_cast<uint64_t>(lf - scan.get()) + 1;
    at += n;
  }
  return end_ - from;
}

void PieceLines::ReadMore() {
  const size_t kept = held_ - begin_;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
    scanned_ -= begin_;
    held_ = kept;
    begin_ = 0;
  }
  if (held_ == buffer_.size()) {
    // A line longer than the buffer: grow it to hold the whole line once,
    // rather than by steps that each hold the old buffer beside the new.
    const uint64_t wanted =
        held_ == 0
            ? input_.piece_size()
            : std::max<uint64_t>(held_ + LineRest(read_), input_.piece_size());
    LargeBuffer larger(static_cast<size_t>(std::min(wanted, end_ - offset_)));
    if (held_ > 0) std::memcpy(larger.data(), buffer_.data(), held_);
    buffer_ = std::move(larger);
  }
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>(buffer_.size() - held_, end_ - read_));
  input_.ReadAt(read_, buffer_.data() + held_, n);
  held_ += n;
  read_ += n;
}

}  // namespace natjoin::internal
