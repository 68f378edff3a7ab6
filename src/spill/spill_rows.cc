/*
 * Encodes rows as length-prefixed records and decodes them again. Write() sizes a record first,
 * then either encodes it into the buffer in one go or, when it exceeds the buffer, feeds it
 * through piece by piece. Bytes reach the file only through Flush(), so a range must be flushed
 * before it is read. On the way back, LoadHead() decodes a record's two leading numbers and Next()
 * then loads the rest and hands out views.
 */
#include "spill/spill_rows.h"

#include <algorithm>
#include <cstring>

namespace natjoin::internal {

namespace {

// 64 bits at 7 per byte: nine bytes carry 63, so the largest values need a tenth.
constexpr size_t kMaxVarint = 10;

// Low 7 bits go first, with the top bit set on every byte but the last: 300 becomes 0xAC 0x02.
char* PutVarint(uint64_t v, char* out) {
  while (v >= 0x80) {
    *out++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

uint64_t GetVarint(const char** p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*(*p)++);
    v |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return v;
  }
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

}  // namespace

namespace {

// Decodes `width` values, each with its length, from `*p` on, and moves
// `*p` past them.
void DecodeValues(const char** p, size_t width, std::string_view* values) {
  for (size_t i = 0; i < width; ++i) {
    const uint64_t size = GetVarint(p);
    values[i] = std::string_view(*p, size);
    *p += size;
  }
}

}  // namespace

void DecodeRecord(const char** p, size_t width, uint64_t* seq,
                  std::string_view* values) {
  // The record's length is skipped, as `width` and the values' own lengths find its end.
  GetVarint(p);
  *seq = GetVarint(p);
  DecodeValues(p, width, values);
}

SpillWriter::SpillWriter(SpillFile* file, size_t buffer_size)
    : file_(file), buffer_size_(std::max<size_t>(buffer_size, 1)) {
  buffer_.reserve(buffer_size_);
}

void SpillWriter::Write(uint64_t seq, const std::string_view* values,
                        size_t width) {
  uint64_t body = VarintSize(seq);
  for (size_t i = 0; i < width; ++i) {
    body += VarintSize(values[i].size()) + values[i].size();
  }
  const uint64_t size = VarintSize(body) + body;
  // Flushing first keeps a record that fits in one piece, and leaves the buffer empty for
  // WriteInPieces().
  if (buffer_.size() + size > buffer_size_) Flush();
  if (size > buffer_size_) {
    WriteInPieces(body, seq, values, width);
    return;
  }
  const size_t start = buffer_.size();
  buffer_.resize(start + VarintSize(body) + body);
  char* p = PutVarint(body, buffer_.data() + start);
  p = PutVarint(seq, p);
  for (size_t i = 0; i < width; ++i) {
    p = PutVarint(values[i].size(), p);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values[i].empty()) std::memcpy(p, values[i].data(), values[i].size());
    p += values[i].size();
  }
  if (buffer_.size() >= buffer_size_) Flush();
}

void SpillWriter::WriteInPieces(uint64_t body, uint64_t seq,
                                const std::string_view* values, size_t width) {
  char head[2 * kMaxVarint];
  Put({head,
       static_cast<size_t>(PutVarint(seq, PutVarint(body, head)) - head)});
  for (size_t i = 0; i < width; ++i) {
    char length[kMaxVarint];
    Put({length,
         static_cast<size_t>(PutVarint(values[i].size(), length) - length)});
    Put(values[i]);
  }
}

void SpillWriter::Put(std::string_view bytes) {
  while (!bytes.empty()) {
    // At least 1, since the buffer is never left full and its size is at least 1; otherwise this
    // loop would not end.
    const size_t n = std::min(bytes.size(), buffer_size_ - buffer_.size());
    buffer_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (buffer_.size() == buffer_size_) Flush();
  }
}

void SpillWriter::Flush() {
  if (buffer_.empty()) return;
  file_->Append(buffer_);
  // Counted only after Append() returns, so offset() is unchanged if it throws.
  flushed_ += buffer_.size();
  buffer_.clear();
}

SpillReader::SpillReader(SpillFile* file, uint64_t begin, uint64_t end,
                         size_t width, size_t buffer_size)
    : reader_(file, begin, end, std::max<size_t>(buffer_size, 2 * kMaxVarint)),
      width_(width) {}

void SpillReader::LoadHead() {
  // May yield fewer bytes near the end of the range, which is enough because a whole record
  // includes both numbers.
  reader_.Ensure(2 * kMaxVarint);
  const char* p = reader_.data();
  const uint64_t body = GetVarint(&p);
  // Covers the length prefix too: sequence number 7 with the single value "abc" has body 5,
  // head_size_ 6 and head_start_ 2.
  head_size_ = static_cast<size_t>(p - reader_.data()) + body;
  head_seq_ = GetVarint(&p);
  head_start_ = static_cast<size_t>(p - reader_.data());
  head_loaded_ = true;
}

bool SpillReader::Next(std::string_view* values) {
  if (!head_loaded_) {
    if (reader_.AtEnd()) return false;
    LoadHead();
  }
  reader_.Ensure(head_size_);
  // Computed after Ensure(), which may grow the buffer; hence head_start_ is an offset, not a
  // pointer.
  const char* p = reader_.data() + head_start_;
  DecodeValues(&p, width_, values);
  seq_ = head_seq_;
  reader_.Consume(head_size_);
  head_loaded_ = false;
  return true;
}

SpillByteReader::SpillByteReader(SpillFile* file, uint64_t end,
                                 size_t buffer_size)
    : reader_(file, 0, end, std::max<size_t>(buffer_size, 1)) {}

}  // namespace natjoin::internal
