// Whether the tests are built with AddressSanitizer, whose runtime reserves
// terabytes of address space at start and reads /proc, or with
// ThreadSanitizer, whose runtime reserves its shadow memory likewise.

#ifndef NATJOIN_TESTS_SUPPORT_SANITIZER_H_
#define NATJOIN_TESTS_SUPPORT_SANITIZER_H_

namespace natjoin::internal {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_SANITIZER_H_
