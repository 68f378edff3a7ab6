// Whether the tests are built with AddressSanitizer, whose runtime reserves
// terabytes of address space at start and reads /proc.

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

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_SANITIZER_H_
