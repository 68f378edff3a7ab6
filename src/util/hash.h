// 64-bit hashes of byte strings for in-memory hash tables: a fast seeded
// hash, Hash(), and a keyed one, SipHash24(). Neither is stable across
// versions. Both are pure functions, safe to call from any thread.
//
// Hash() mixes well and is fast, but its seed does not protect against keys
// chosen to collide. Distinct keys of one length up to 8 bytes never share a
// hash; beyond that, sets of distinct keys can be built that share one hash
// under every seed (2^k keys of 16k bytes, for any k). A table that hashes
// keys it does not control with Hash() must notice such collisions and
// change to SipHash24(), as KeyIndex does.
//
// SipHash24() is SipHash-2-4, a pseudorandom function of the bytes under a
// secret 128-bit key: to anyone who does not know the key, the hashes of
// distinct keys look like independent random numbers, so no set of keys
// chosen before the key was drawn collides more often than random numbers
// would.

#ifndef NATJOIN_UTIL_HASH_H_
#define NATJOIN_UTIL_HASH_H_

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

// The fast hash of `s` under `seed`.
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

// The 128-bit key of SipHash24(), as two 64-bit words (the first is the key's
// first 8 bytes read little-endian).
struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A random seed drawn once, the same for the whole process.
uint64_t ProcessSeed();

// A fresh random key on every call.
SipKey RandomSipKey();

namespace hash_internal {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v2 += v3;
    v1 = Rotl(v1, 13);
    v3 = Rotl(v3, 16);
    v1 ^= v0;
    v3 ^= v2;
    v0 = Rotl(v0, 32);
    v2 += v1;
    v0 += v3;
    v1 = Rotl(v1, 17);
    v3 = Rotl(v3, 21);
    v1 ^= v2;
    v3 ^= v0;
    v2 = Rotl(v2, 32);
  }

  void Compress(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

inline uint64_t LoadLittle64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(p[i]);
  }
  return v;
}

}  // namespace hash_internal

// SipHash-2-4 of `s` under `key`.
inline uint64_t SipHash24(std::string_view s, const SipKey& key) {
  using namespace hash_internal;
  SipState st{key.k0 ^ 0x736F6D6570736575ULL, key.k1 ^ 0x646F72616E646F6DULL,
              key.k0 ^ 0x6C7967656E657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) st.Compress(LoadLittle64(p));
  // The last word: the remaining bytes, and the length's low byte on top.
  uint64_t last = uint64_t{s.size() & 0xFF} << 56;
  for (size_t i = 0; i < n; ++i) {
    last |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  st.Compress(last);
  st.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) st.Round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

// Combines the hash `h` of one more value into `seed`, the hash of the values
// before it. Order matters: (a, b) and (b, a) combine differently.
inline uint64_t HashCombine(uint64_t seed, uint64_t h) {
  using namespace hash_internal;
  return Finalize(Rotl(seed, 23) * kMul1 ^ h);
}

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_HASH_H_
