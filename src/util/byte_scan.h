// Finding and counting one byte in a range, and walking its commas and line
// ends, made for the short lines and values of a table's rows: 16 bytes at a
// time from the start, where memchr() and a byte loop pay a call or a step
// for every byte. Stateless;
// safe from any thread.

#ifndef NATJOIN_UTIL_BYTE_SCAN_H_
#define NATJOIN_UTIL_BYTE_SCAN_H_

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
  for (; end - p >= 16; p += 16) count += std::popcount(MatchesIn16(p, c));
#endif
  return count + static_cast<size_t>(std::count(p, end, c));
}

// Calls visit(at, at_line_end) for each comma and line end ("\n") `at` of
// [p, end), in order, until it returns false; returns the `at` it returned
// false for, or `end`.
template <typename Visit>
const char* WalkCommasAndLineEnds(const char* p, const char* end, Visit visit) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const unsigned line_ends = MatchesIn16(p, '\n');
    for (unsigned marks = line_ends | MatchesIn16(p, ','); marks != 0;
         marks &= marks - 1) {
      const int at = std::countr_zero(marks);
      if (!visit(p + at, (line_ends >> at & 1) != 0)) return p + at;
    }
  }
#endif
  for (; p < end; ++p) {
    if ((*p == ',' || *p == '\n') && !visit(p, *p == '\n')) return p;
  }
  return end;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_BYTE_SCAN_H_
