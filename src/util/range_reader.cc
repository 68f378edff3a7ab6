#include "util/range_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace natjoin::internal {

bool RangeReader::Fill(size_t n) {
  if (offset_ == end_) return false;
  const size_t kept = available();
  const auto wanted =
      static_cast<size_t>(std::min<uint64_t>(n, kept + (end_ - offset_)));
  // A buffer grown for a long item goes back to its size once no item
  // needs more, so that a reader holds a long item only while it reads it.
  const size_t size = std::max(wanted, buffer_size_);
  if (wanted > buffer_.size() || size < buffer_.size()) {
    Resize(size);
  } else if (pos_ != buffer_.data()) {
    std::memmove(buffer_.data(), pos_, kept);
    pos_ = buffer_.data();
    limit_ = pos_ + kept;
  }
  while (available() < wanted) {
    const auto room = static_cast<size_t>(
        std::min<uint64_t>(buffer_.size() - available(), end_ - offset_));
    const size_t got = source_->Read(offset_, limit_, room);
    if (got == 0) source_->ThrowEndedEarly();
    offset_ += got;
    limit_ += got;
  }
  return wanted == n;
}

void RangeReader::Resize(size_t size) {
  const size_t kept = available();
  LargeBuffer resized(size);
  if (kept > 0) std::memcpy(resized.data(), pos_, kept);
  buffer_ = std::move(resized);
  pos_ = buffer_.data();
  limit_ = pos_ + kept;
}

}  // namespace natjoin::internal
