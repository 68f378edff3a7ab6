// CollidingKeys(): distinct keys that share one Hash() under every seed, for
// the tests and benchmarks of the key index.
//
// Hash() takes a key in 8-byte blocks m, each by h = rotl(h ^ Mix(m), 27) *
// 5 + c, where Mix is a bijection. A difference in bit 63 alone survives the
// multiplication by an odd number and the addition, whatever h holds, and the
// seed goes into h only. So a block a' with Mix(a') = Mix(a) ^ 2^36 leaves h
// different in bit 63 alone, and a following block b' with
// Mix(b') = Mix(b) ^ 2^63 cancels the difference: the 16 bytes a b and a' b'
// leave the same h, whatever it was before them. A key of k such parts, each
// taken from its own pair, is one of 2^k keys with one hash.

#ifndef NATJOIN_TESTS_SUPPORT_COLLIDING_KEYS_H_
#define NATJOIN_TESTS_SUPPORT_COLLIDING_KEYS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/hash.h"

namespace natjoin::internal {

namespace colliding_keys_internal {

// The inverse of an odd number modulo 2^64, by Newton's iteration: each step
// doubles the number of correct low bits, from 3.
constexpr uint64_t Inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

// The block whose Mix() is `mixed`.
inline uint64_t Unmix(uint64_t mixed) {
  using hash_internal::kMul1;
  using hash_internal::kMul2;
  return hash_internal::Rotl(mixed * Inverse(kMul1), 33) * Inverse(kMul2);
}

inline std::string Blocks(uint64_t first, uint64_t second) {
  std::string bytes(16, '\0');
  std::memcpy(bytes.data(), &first, 8);
  std::memcpy(bytes.data() + 8, &second, 8);
  return bytes;
}

}  // namespace colliding_keys_internal

// The first `count` of the 2^parts distinct keys of 16 * parts bytes that
// share one Hash() under every seed.
// REQUIRES: 0 < parts < 64, count <= 2^parts
inline std::vector<std::string> CollidingKeys(int parts, uint64_t count) {
  using namespace colliding_keys_internal;
  using hash_internal::Mix;
  std::vector<std::string> halves[2];
  for (int j = 0; j < parts; ++j) {
    const uint64_t a = hash_internal::kMul1 * (2 * j + 1);
    const uint64_t b = hash_internal::kMul2 * (2 * j + 1);
    halves[0].push_back(Blocks(a, b));
    halves[1].push_back(Blocks(Unmix(Mix(a) ^ uint64_t{1} << 36),
                               Unmix(Mix(b) ^ uint64_t{1} << 63)));
  }
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    for (int j = 0; j < parts; ++j) key += halves[i >> j & 1][j];
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_COLLIDING_KEYS_H_
