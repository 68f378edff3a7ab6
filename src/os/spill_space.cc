#include "os/spill_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "os/file_errors.h"
#include "os/temp_file.h"

namespace natjoin::internal {

namespace {

// The block size of the file systems that punch holes; a multiple of it
// serves larger ones as well, as holes are punched where whole blocks are
// free.
constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kNoEnd = UINT64_MAX;

uint64_t BlockEnd(uint64_t offset) {
  return (offset + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

}  // namespace

// One spill file: the extents of the shared file that hold its bytes, in
// order. Appends that land right after the last extent extend it, so a
// file written alone is one extent.
class TemporarySpillSpace::Part final : public SpillFile {
 public:
  explicit Part(TemporarySpillSpace* space) : space_(space) {}

  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  ~Part() override {
    for (size_t i = 0; i < extents_.size(); ++i) {
      space_->Release(extents_[i].at, ExtentSize(i));
    }
    space_->PartGone();
  }

  void Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const uint64_t end =
          extents_.empty()
              ? kNoEnd
              : extents_.back().at + ExtentSize(extents_.size() - 1);
      const Range room = space_->Place(bytes.size(), end);
      const auto n = static_cast<size_t>(room.end - room.begin);
      space_->Write(room.begin, bytes.substr(0, n));
      if (room.begin != end) extents_.push_back({size_, room.begin});
      size_ += n;
      bytes.remove_prefix(n);
    }
  }

  size_t Read(uint64_t offset, char* buffer, size_t n) override {
    size_t done = 0;
    // The extent holding `offset`: the last one that starts at or before it.
    auto it = std::upper_bound(
        extents_.begin(), extents_.end(), offset,
        [](uint64_t o, const Extent& e) { return o < e.offset; });
    while (done < n && offset < size_ && it != extents_.begin()) {
      const size_t i = static_cast<size_t>(it - extents_.begin()) - 1;
      const uint64_t into = offset - extents_[i].offset;
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(n - done, ExtentSize(i) - into));
      const size_t got =
          space_->Read(extents_[i].at + into, buffer + done, want);
      done += got;
      offset += got;
      if (got < want) break;
      if (offset == extents_[i].offset + ExtentSize(i)) ++it;
    }
    return done;
  }

 private:
  struct Extent {
    uint64_t offset;  // in this spill file
    uint64_t at;      // in the shared file
  };

  uint64_t ExtentSize(size_t i) const {
    return (i + 1 < extents_.size() ? extents_[i + 1].offset : size_) -
           extents_[i].offset;
  }

  TemporarySpillSpace* space_;
  std::vector<Extent> extents_;
  uint64_t size_ = 0;
};

TemporarySpillSpace::TemporarySpillSpace(const std::string& output_path)
    : output_path_(output_path), dir_path_(TemporaryDirectory()) {}

void TemporarySpillSpace::Fail(int error) const {
  throw SpillError(CannotWriteTempIn(output_path_, dir_path_, error).message());
}

void TemporarySpillSpace::FailRead(int error) const {
  throw SpillError(CannotReadTempIn(output_path_, dir_path_, error).message());
}

std::unique_ptr<SpillFile> TemporarySpillSpace::Create() {
  if (file_.get() < 0) {
    const int error = NewUnnamedFile(dir_path_, &file_);
    if (error != 0) Fail(error);
  }
  auto part = std::make_unique<Part>(this);
  ++parts_;
  return part;
}

TemporarySpillSpace::Range TemporarySpillSpace::Place(uint64_t n,
                                                      uint64_t after) {
  if (after == end_) {
    end_ += n;
    return {after, end_};
  }
  // An extent of its own starts a block, so that no block holds bytes of
  // two spill files and what one gives back is whole blocks.
  if (!free_.empty()) {
    const auto [begin, end] = *free_.begin();
    free_.erase(free_.begin());
    const uint64_t taken = std::min(n, end - begin);
    const uint64_t rest = BlockEnd(begin + taken);
    if (rest < end) free_.emplace(rest, end);
    return {begin, begin + taken};
  }
  const uint64_t at = BlockEnd(end_);
  end_ = at + n;
  return {at, end_};
}

void TemporarySpillSpace::Write(uint64_t offset, std::string_view bytes) {
  const int error = WriteFully(file_.get(), bytes, static_cast<off_t>(offset));
  if (error != 0) Fail(error);
}

size_t TemporarySpillSpace::Read(uint64_t offset, char* buffer,
                                 size_t n) const {
  size_t done = 0;
  while (done < n) {
    int error = 0;
    const size_t got = ReadSome(file_.get(), buffer + done, n - done, &error,
                                static_cast<off_t>(offset + done));
    if (error != 0) FailRead(error);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void TemporarySpillSpace::Release(uint64_t offset, uint64_t n) {
  // The rest of the extent's last block belongs to no other extent, and
  // goes with it. Where the file system cannot punch holes, the blocks stay
  // on disk until they are written again or the file is emptied.
  uint64_t begin = offset;
  uint64_t end = BlockEnd(offset + n);
  ::fallocate(file_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(begin), static_cast<off_t>(end - begin));
  auto next = free_.find(end);
  auto before = free_.lower_bound(begin);
  if (before != free_.begin() && std::prev(before)->second == begin) {
    begin = std::prev(before)->first;
    free_.erase(std::prev(before));
  }
  if (offset + n >= end_) {
    end_ = begin;
    return;
  }
  if (next != free_.end()) {
    end = next->second;
    free_.erase(next);
  }
  // Without room to note the range, it is only lost until the file is
  // emptied.
  try {
    free_.emplace(begin, end);
  } catch (const std::bad_alloc&) {
  }
}

void TemporarySpillSpace::PartGone() {
  if (--parts_ > 0) return;
  free_.clear();
  if (::ftruncate(file_.get(), 0) == 0) end_ = 0;
}

}  // namespace natjoin::internal
