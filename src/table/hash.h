// A fast, well-mixing 64-bit hash of byte strings, for in-memory hash tables.
// Not a cryptographic hash and not stable across versions. A seed chosen at
// random per process keeps keys that collide under one seed from colliding
// under every other.

#ifndef NATJOIN_TABLE_HASH_H_
#define NATJOIN_TABLE_HASH_H_

#include <cstdint>
#include <cstring>
#include <string_view>

namespace natjoin::internal {

namespace hash_internal {

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4FULL;

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint64_t Mix(uint64_t k) { return Rotl(k * kMul2, 31) * kMul1; }

// The finalizer of MurmurHash3: every input bit affects every output bit.
inline uint64_t Finalize(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace hash_internal

inline uint64_t Hash(std::string_view s, uint64_t seed = 0) {
  using namespace hash_internal;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = ((n + 1) * kMul1) ^ seed;
  while (n >= 8) {
    h = Rotl(h ^ Mix(Load64(p)), 27) * 5 + 0x52DCE729;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  if (n >= 4) {
    tail = Load32(p) | (Load32(p + n - 4) << 32);
  } else if (n > 0) {
    const auto byte = [p](size_t i) {
      return static_cast<uint64_t>(static_cast<unsigned char>(p[i]));
    };
    tail = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
  }
  return Finalize(h ^ Mix(tail ^ n));
}

inline uint64_t HashCombine(uint64_t seed, uint64_t h) {
  using namespace hash_internal;
  return Finalize(Rotl(seed, 23) * kMul1 ^ h);
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TABLE_HASH_H_
