// Finding and counting one byte in a range, made for the short lines and
// values of a table's rows: 16 bytes at a time from the start, where
// memchr() and a byte loop pay a call or a step for every byte. Stateless;
// safe from any thread.

#ifndef NATJOIN_DRIVER_BYTE_SCAN_H_
#define NATJOIN_DRIVER_BYTE_SCAN_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin::internal {

#if defined(__SSE2__)
// The bits of the bytes equal to `c` among the 16 at `p`.
inline unsigned MatchesIn16(const char* p, char c) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}
#endif

// The number of bits set in the low 16 bits of `bits`, without the library
// call std::popcount() is on targets without a popcount instruction.
inline unsigned CountBits16(unsigned bits) {
  bits = bits - ((bits >> 1) & 0x5555);
  bits = (bits & 0x3333) + ((bits >> 2) & 0x3333);
  bits = (bits + (bits >> 4)) & 0x0F0F;
  return (bits + (bits >> 8)) & 0x1F;
}

// Returns the first `c` in [p, end), or null.
inline const char* FindByte(const char* p, const char* end, char c) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const unsigned found = MatchesIn16(p, c);
    if (found != 0) return p + std::countr_zero(found);
  }
  for (; p < end; ++p) {
    if (*p == c) return p;
  }
  return nullptr;
#else
  if (p == end) return nullptr;
  return static_cast<const char*>(std::memchr(p, c, end - p));
#endif
}

// The number of bytes `c` in [p, end).
inline size_t CountByte(const char* p, const char* end, char c) {
  size_t count = 0;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) count += CountBits16(MatchesIn16(p, c));
#endif
  return count + static_cast<size_t>(std::count(p, end, c));
}

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_BYTE_SCAN_H_
