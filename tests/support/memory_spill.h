// MemorySpillSpace: spill files held in memory, for tests of the joins that
// spill. It can be told to fail once a number of bytes has been appended in
// all, as a full disk does.

#ifndef NATJOIN_TESTS_SUPPORT_MEMORY_SPILL_H_
#define NATJOIN_TESTS_SUPPORT_MEMORY_SPILL_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "spill/spill.h"

namespace natjoin::internal {

class MemorySpillSpace final : public SpillSpace {
 public:
  // A space whose appends fail once `capacity` bytes were appended.
  explicit MemorySpillSpace(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  std::unique_ptr<SpillFile> Create() override {
    ++files_created_;
    return std::make_unique<File>(this);
  }

  size_t files_created() const { return files_created_; }
  size_t bytes_appended() const { return appended_; }

 private:
  class File final : public SpillFile {
   public:
    explicit File(MemorySpillSpace* space) : space_(space) {}

    void Append(std::string_view bytes) override {
      if (space_->appended_ + bytes.size() > space_->capacity_) {
        throw SpillError("the spill space is full");
      }
      space_->appended_ += bytes.size();
      data_.append(bytes);
    }

    size_t Read(uint64_t offset, char* buffer, size_t n) override {
      if (offset >= data_.size()) return 0;
      const size_t got = std::min<size_t>(n, data_.size() - offset);
      std::memcpy(buffer, data_.data() + offset, got);
      return got;
    }

   private:
    MemorySpillSpace* space_;
    std::string data_;
  };

  size_t capacity_;
  size_t appended_ = 0;
  size_t files_created_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_MEMORY_SPILL_H_
