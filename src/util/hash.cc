/*
 * Draws hash seeds and keys from std::random_device, two calls per 64-bit word.
 */
#include "util/hash.h"

#include <random>

namespace natjoin::internal {

namespace {

uint64_t Random64(std::random_device& device) {
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

uint64_t ProcessSeed() {
  // A function-local static is initialized once, even when threads race here.
  static const uint64_t kSeed = [] {
    std::random_device device;
    return Random64(device);
  }();
  return kSeed;
}

SipKey RandomSipKey() {
  std::random_device device;
  return SipKey{Random64(device), Random64(device)};
}

}  // namespace natjoin::internal
