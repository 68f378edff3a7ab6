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

namespace natjoin::internal {

#if defined(__SANITIZE_ADDRESS__) || NATJOIN_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || NATJOIN_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_SANITIZER_H_
