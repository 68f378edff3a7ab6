#include "util/large_allocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

namespace natjoin::internal {

namespace {

constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

std::atomic<size_t> g_mapped_bytes{0};

constexpr size_t kPage = size_t{4} << 10;

// Whole huge pages for an allocation that many of them hold, where they
// add at most an eighth; whole pages for a smaller one, so that it takes
// little more of the address space than it needs.
size_t MappedSize(size_t bytes) {
  const size_t unit = bytes >= 8 * kHugePage ? kHugePage : kPage;
  return (bytes + unit - 1) & ~(unit - 1);
}

}  // namespace

void* AllocateLarge(size_t bytes) {
  if (bytes < kMapThreshold) return ::operator new(bytes);
  if (bytes > static_cast<size_t>(-1) - kHugePage) throw std::bad_alloc();
  void* p = mmap(nullptr, MappedSize(bytes), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, MappedSize(bytes), MADV_HUGEPAGE);
  g_mapped_bytes.fetch_add(MappedSize(bytes), std::memory_order_relaxed);
  return p;
}

void FreeLarge(void* p, size_t bytes) noexcept {
  if (bytes < kMapThreshold) {
    ::operator delete(p);
    return;
  }
  munmap(p, MappedSize(bytes));
  g_mapped_bytes.fetch_sub(MappedSize(bytes), std::memory_order_relaxed);
}

size_t MappedBytes() { return g_mapped_bytes.load(std::memory_order_relaxed); }

}  // namespace natjoin::internal
