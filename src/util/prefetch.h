// PrefetchLine() starts loading the cache line of an address that is read soon.
// It never faults, whatever the address.
//
// It is an instruction the compiler must keep: a loop of nothing but
// __builtin_prefetch calls has no effect the compiler has to preserve, and
// GCC removes such loops.

#ifndef NATJOIN_UTIL_PREFETCH_H_
#define NATJOIN_UTIL_PREFETCH_H_

namespace natjoin::internal {

inline void PrefetchLine(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_PREFETCH_H_
