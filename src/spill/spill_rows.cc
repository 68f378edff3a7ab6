#include "spill/spill_rows.h"

#include <algorithm>
#include <cstring>

namespace natjoin::internal {

namespace {

constexpr size_t kMaxVarint = 10;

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

void DecodeRecord(const char** p, size_t width, uint64_t* seq,
                  std::string_view* values) {
  GetVarint(p);
  *seq = GetVarint(p);
  for (size_t i = 0; i < width; ++i) {
    const uint64_t size = GetVarint(p);
    values[i] = std::string_view(*p, size);
    *p += size;
  }
}

SpillWriter::SpillWriter(SpillFile* file, size_t buffer_size)
    : file_(file), buffer_size_(buffer_size) {
  buffer_.reserve(buffer_size_);
}

void SpillWriter::Write(uint64_t seq, const std::string_view* values,
                        size_t width) {
  uint64_t body = VarintSize(seq);
  for (size_t i = 0; i < width; ++i) {
    body += VarintSize(values[i].size()) + values[i].size();
  }
  const size_t start = buffer_.size();
  buffer_.resize(start + VarintSize(body) + body);
  char* p = PutVarint(body, buffer_.data() + start);
  p = PutVarint(seq, p);
  for (size_t i = 0; i < width; ++i) {
    p = PutVarint(values[i].size(), p);
    if (!values[i].empty()) std::memcpy(p, values[i].data(), values[i].size());
    p += values[i].size();
  }
  if (buffer_.size() >= buffer_size_) Flush();
}

void SpillWriter::Flush() {
  if (buffer_.empty()) return;
  file_->Append(buffer_);
  flushed_ += buffer_.size();
  buffer_.clear();
}

SpillReader::SpillReader(SpillFile* file, uint64_t begin, uint64_t end,
                         size_t width, size_t buffer_size)
    : file_(file),
      offset_(begin),
      end_(end),
      width_(width),
      buffer_(std::max<size_t>(buffer_size, 2 * kMaxVarint)) {}

void SpillReader::Fill(size_t n) {
  if (limit_ - pos_ >= n || offset_ == end_) return;
  const size_t kept = limit_ - pos_;
  if (n > buffer_.size()) {
    LargeBuffer larger(std::max(n, 2 * buffer_.size()));
    std::memcpy(larger.data(), buffer_.data() + pos_, kept);
    buffer_ = std::move(larger);
  } else {
    std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
  }
  pos_ = 0;
  limit_ = kept;
  while (limit_ < n && offset_ < end_) {
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(buffer_.size() - limit_, end_ - offset_));
    const size_t got = file_->Read(offset_, buffer_.data() + limit_, want);
    if (got == 0) throw SpillError("a temporary file ended early");
    offset_ += got;
    limit_ += got;
  }
}

size_t SpillReader::LoadRecord() {
  Fill(kMaxVarint);
  const char* p = buffer_.data() + pos_;
  const uint64_t body = GetVarint(&p);
  const size_t size = static_cast<size_t>(p - (buffer_.data() + pos_)) + body;
  Fill(size);
  return size;
}

uint64_t SpillReader::PeekSeq() {
  if (!head_loaded_) {
    head_size_ = LoadRecord();
    const char* p = buffer_.data() + pos_;
    GetVarint(&p);
    head_seq_ = GetVarint(&p);
    head_loaded_ = true;
  }
  return head_seq_;
}

bool SpillReader::Next(std::string_view* values) {
  if (AtEnd()) return false;
  if (!head_loaded_) PeekSeq();
  const char* p = buffer_.data() + pos_;
  DecodeRecord(&p, width_, &seq_, values);
  pos_ += head_size_;
  head_loaded_ = false;
  return true;
}

SpillByteReader::SpillByteReader(SpillFile* file, uint64_t end,
                                 size_t buffer_size)
    : file_(file), end_(end), buffer_(std::max<size_t>(buffer_size, 1)) {}

bool SpillByteReader::Fill() {
  if (offset_ == end_) return false;
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(buffer_.size(), end_ - offset_));
  const size_t got = file_->Read(offset_, buffer_.data(), want);
  if (got == 0) throw SpillError("a temporary file ended early");
  offset_ += got;
  pos_ = 0;
  limit_ = got;
  return true;
}

}  // namespace natjoin::internal
