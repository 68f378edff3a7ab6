#include "driver/spill_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "driver/file_errors.h"
#include "driver/temp_file.h"

namespace natjoin::internal {

namespace {

// The block size of the file systems that punch holes; a multiple of it
// serves larger ones as well, as holes are punched where whole blocks are
// free.
constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kNoEnd = UINT64_MAX;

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
    if (bytes.empty()) return;
    const uint64_t end =
        extents_.empty() ? kNoEnd
                         : extents_.back().at + ExtentSize(extents_.size() - 1);
    const uint64_t at = space_->Append(bytes, end);
    if (at != end) extents_.push_back({size_, at});
    size_ += bytes.size();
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

std::unique_ptr<SpillFile> TemporarySpillSpace::Create() {
  if (file_.get() < 0) {
    const int error = NewUnnamedFile(dir_path_, &file_);
    if (error != 0) Fail(error);
  }
  auto part = std::make_unique<Part>(this);
  ++parts_;
  return part;
}

uint64_t TemporarySpillSpace::Append(std::string_view bytes, uint64_t after) {
  // An extent of its own starts a block, so that no block holds bytes of
  // two spill files and the hole punched for one frees whole blocks.
  const uint64_t at =
      after == end_ ? end_
                    : (end_ + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  const int error = WriteFully(file_.get(), bytes, static_cast<off_t>(at));
  if (error != 0) Fail(error);
  end_ = at + bytes.size();
  return at;
}

size_t TemporarySpillSpace::Read(uint64_t offset, char* buffer,
                                 size_t n) const {
  size_t done = 0;
  while (done < n) {
    int error = 0;
    const size_t got = ReadSome(file_.get(), buffer + done, n - done, &error,
                                static_cast<off_t>(offset + done));
    if (error != 0) Fail(error);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void TemporarySpillSpace::Release(uint64_t offset, uint64_t n) const {
  // The rest of the extent's last block belongs to no other extent, and
  // goes with it. Where the file system cannot punch holes, the bytes stay
  // until the file is emptied.
  const uint64_t end =
      (offset + n + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  ::fallocate(file_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(offset), static_cast<off_t>(end - offset));
}

void TemporarySpillSpace::PartGone() {
  if (--parts_ > 0) return;
  if (::ftruncate(file_.get(), 0) == 0) end_ = 0;
}

}  // namespace natjoin::internal
