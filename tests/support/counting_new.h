// A replacement of the global operator new and operator delete for one test
// binary: it counts the live allocations made through them and their bytes,
// can make an allocation fail with std::bad_alloc, and calls a hook after
// each allocation. Include this header in exactly one source file of a test
// binary, which it gives the replacement, and give the binary the ctest
// label own-operator-new.
//
// ThreadSanitizer's runtime defines the global operator new itself: under it
// nothing is replaced, kCountsAllocations is false and the counters stay 0.
// The counters are atomic: they may be read and set while other threads
// allocate.

#ifndef NATJOIN_TESTS_SUPPORT_COUNTING_NEW_H_
#define NATJOIN_TESTS_SUPPORT_COUNTING_NEW_H_

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/sanitizer.h"

namespace natjoin::internal {

#ifdef NATJOIN_TSAN
inline constexpr bool kCountsAllocations = false;
#else
inline constexpr bool kCountsAllocations = true;
#endif

// How many allocations succeed before the next one fails; -1: none fails.
// Reset to -1 by the failure.
inline std::atomic<long long> g_fail_countdown = -1;

inline std::atomic<long long> g_live_allocations = 0;

// The bytes of the live allocations, as malloc_usable_size counts them.
inline std::atomic<size_t> g_allocated_bytes = 0;

// Called after each allocation with g_allocated_bytes as it left it, when
// not null.
inline std::atomic<void (*)(size_t)> g_after_allocation = nullptr;

}  // namespace natjoin::internal

#ifndef NATJOIN_TSAN
void* operator new(std::size_t size) {
  long long left = natjoin::internal::g_fail_countdown;
  while (left >= 0 &&
         !natjoin::internal::g_fail_countdown.compare_exchange_weak(left,
                                                                    left - 1)) {
  }
  if (left == 0) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++natjoin::internal::g_live_allocations;
  const size_t bytes = natjoin::internal::g_allocated_bytes +=
      malloc_usable_size(p);
  if (void (*hook)(size_t) = natjoin::internal::g_after_allocation) hook(bytes);
  return p;
}

// The form that returns null where the others throw, as a sort's spare
// buffer asks for, counted and made to fail the same way; without it, a
// sanitizer's own would hand operator delete memory it did not allocate.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --natjoin::internal::g_live_allocations;
  natjoin::internal::g_allocated_bytes -= malloc_usable_size(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

void operator delete(void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
#endif  // NATJOIN_TSAN

#endif  // NATJOIN_TESTS_SUPPORT_COUNTING_NEW_H_
