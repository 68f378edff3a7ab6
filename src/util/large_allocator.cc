#include "util/large_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace natjoin::internal {

namespace {

constexpr size_t kMapThreshold = size_t{64} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = size_t{4} << 10;

// Whole huge pages for an allocation that many of them hold, where they
// add at most an eighth; whole pages for a smaller one, so that it takes
// little more of the address space than it needs.
size_t MappedSize(size_t bytes) {
  const size_t unit = bytes >= 8 * kHugePage ? kHugePage : kPage;
  return (bytes + unit - 1) & ~(unit - 1);
}

// The mappings in use, and those freed but kept for reuse. A kept mapping
// serves a request within an eighth of its size, resized to it, so
// that the memory it holds is not faulted in and cleared again.
class MappingPool {
 public:
  void* Allocate(size_t size) {
    std::lock_guard lock(mu_);
    void* p = TakeKept(size);
    if (p == nullptr) p = Map(size);
    // Out of address space: what is kept goes back first.
    if (p == nullptr && count_ > 0) {
      ReleaseAll();
      p = Map(size);
    }
    if (p == nullptr) throw std::bad_alloc();
    in_use_ += size;
    return p;
  }

  void Free(void* p, size_t size) noexcept {
    std::lock_guard lock(mu_);
    in_use_ -= size;
    if (size > allowed_) {
      munmap(p, size);
      return;
    }
    while (count_ == kept_.size() || kept_bytes_ + size > allowed_) {
      ReleaseOldest();
    }
    kept_[count_++] = {p, size};
    kept_bytes_ += size;
  }

  void Keep(size_t bytes) {
    std::lock_guard lock(mu_);
    allowed_ = bytes;
    ReleaseAll();
  }

  size_t in_use() {
    std::lock_guard lock(mu_);
    return in_use_;
  }

  size_t kept() {
    std::lock_guard lock(mu_);
    return kept_bytes_;
  }

 private:
  struct Kept {
    void* p;
    size_t size;
  };

  static void* Map(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_HUGEPAGE);
    return p;
  }

  // The kept mapping nearest in size to `size`, within an eighth of it,
  // resized to `size`; else null.
  void* TakeKept(size_t size) {
    size_t best = count_;
    size_t best_gap = size / 8 + 1;
    for (size_t i = 0; i < count_; ++i) {
      const size_t gap =
          kept_[i].size > size ? kept_[i].size - size : size - kept_[i].size;
      if (gap < best_gap) {
        best = i;
        best_gap = gap;
      }
    }
    if (best == count_) return nullptr;
    const Kept k = Remove(best);
    if (k.size == size) return k.p;
    void* p = mremap(k.p, k.size, size, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) return p;
    munmap(k.p, k.size);
    return nullptr;
  }

  Kept Remove(size_t i) {
    const Kept k = kept_[i];
    std::copy(kept_.begin() + i + 1, kept_.begin() + count_, kept_.begin() + i);
    --count_;
    kept_bytes_ -= k.size;
    return k;
  }

  void ReleaseOldest() {
    const Kept k = Remove(0);
    munmap(k.p, k.size);
  }

  void ReleaseAll() {
    while (count_ > 0) ReleaseOldest();
  }

  std::mutex mu_;
  size_t in_use_ = 0;
  size_t allowed_ = 0;
  size_t kept_bytes_ = 0;
  std::array<Kept, 32> kept_{};
  size_t count_ = 0;
};

// Constant-initialized, so that it is there before any allocation and
// allocates nothing itself.
constinit MappingPool g_pool;

}  // namespace

void* AllocateLarge(size_t bytes) {
  if (bytes < kMapThreshold) return ::operator new(bytes);
  if (bytes > static_cast<size_t>(-1) - kHugePage) throw std::bad_alloc();
  return g_pool.Allocate(MappedSize(bytes));
}

void FreeLarge(void* p, size_t bytes) noexcept {
  if (bytes < kMapThreshold) {
    ::operator delete(p);
    return;
  }
  g_pool.Free(p, MappedSize(bytes));
}

size_t MappedBytes() { return g_pool.in_use(); }

size_t KeptLargeBytes() { return g_pool.kept(); }

LargeMemoryReuse::LargeMemoryReuse(size_t bytes) { g_pool.Keep(bytes); }

LargeMemoryReuse::~LargeMemoryReuse() { g_pool.Keep(0); }

}  // namespace natjoin::internal
