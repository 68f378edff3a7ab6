// Whether the tests are built with AddressSanitizer, whose runtime reserves
// terabytes of address space at start and reads /proc, or with
// ThreadSanitizer, whose runtime reserves its shadow memory likewise.

#ifndef NATJOIN_TESTS_SUPPORT_SANITIZER_H_
#define NATJOIN_TESTS_SUPPORT_SANITIZER_H_

#ifdef __has_feature
#define NATJOIN_HAS_FEATURE(x) __has_feature(x)
#else
#define NATJOIN_HAS_FEATURE(x) 0
#endif

// Defined under ThreadSanitizer, whose runtime defines the global operator
// new itself, for the code a test leaves out there.
#if defined(__SANITIZE_THREAD__) || NATJOIN_HAS_FEATURE(thread_sanitizer)
#define NATJOIN_TSAN 1
#endif

namespace natjoin::internal {

#if defined(__SANITIZE_ADDRESS__) || NATJOIN_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#ifdef NATJOIN_TSAN
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_SANITIZER_H_
