// Memory for large arrays. Allocations of 64 KiB or more are mapped
// directly and advised for transparent huge pages, which cuts the page faults
// of touching them by a factor of up to 512; those of 16 MiB or more take
// whole huge pages of the address space, smaller ones whole pages. Smaller
// allocations use operator new. While a LargeMemoryReuse lives, freed
// mappings are kept and reused, so that work that frees and allocates
// arrays of like sizes again and again (a table joined a chunk at a time)
// touches fresh memory once.
//
// LargeBuffer owns one such allocation of bytes; LargeAllocator lets standard
// containers use the same memory. Both report failure with std::bad_alloc.

#ifndef NATJOIN_UTIL_LARGE_ALLOCATOR_H_
#define NATJOIN_UTIL_LARGE_ALLOCATOR_H_

#include <cstddef>
#include <new>
#include <utility>

namespace natjoin::internal {

// Returns at least `bytes` bytes of uninitialized memory, or throws
// std::bad_alloc. REQUIRES: bytes > 0.
void* AllocateLarge(size_t bytes);

// REQUIRES: `p` came from AllocateLarge(bytes) with the same `bytes`.
void FreeLarge(void* p, size_t bytes) noexcept;

// The bytes that AllocateLarge() has mapped and FreeLarge() not yet
// released, in whole pages; allocations through operator new are not
// counted. Safe to call from any thread.
size_t MappedBytes();

// The bytes of freed mappings kept for reuse. Safe to call from any thread.
size_t KeptLargeBytes();

// While an object of this class lives, FreeLarge() keeps up to `bytes` of
// freed mappings, and AllocateLarge() serves a request from the kept mapping
// nearest in size, within an eighth of it, resized to the request; the
// oldest kept mappings are returned to make room. When the address space
// runs out, every kept mapping is returned and the mapping tried again. Its
// end returns every kept mapping.
// REQUIRES: no other LargeMemoryReuse lives.
class LargeMemoryReuse {
 public:
  explicit LargeMemoryReuse(size_t bytes);
  ~LargeMemoryReuse();

  LargeMemoryReuse(const LargeMemoryReuse&) = delete;
  LargeMemoryReuse& operator=(const LargeMemoryReuse&) = delete;
};

// A fixed-size block of bytes. Move-only; the bytes are uninitialized.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(size_t size)
      : data_(size ? static_cast<char*>(AllocateLarge(size)) : nullptr),
        size_(size) {}
  ~LargeBuffer() { Release(); }

  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release() noexcept {
    if (data_ != nullptr) FreeLarge(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
};

template <typename T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_LARGE_ALLOCATOR_H_
