// The address space AllocateLarge() takes for an allocation, seen in
// MappedBytes(): nothing mapped below the threshold, whole pages up to
// blocks of many huge pages, whole huge pages beyond. Regression: a buffer
// of 2.6 MB for a long value was mapped as 4 MiB, and under a limit on the
// address space a run then failed or not as its rows fell into partitions.

#include "util/large_allocator.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace natjoin::internal {
namespace {

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;

struct MappedCase {
  size_t bytes;
  size_t mapped;
};

TEST(LargeAllocatorTest, MapsWholePagesAndHugePagesOnlyForManyOfThem) {
  const MappedCase cases[] = {
      {kMiB - 1, 0},
      {kMiB, kMiB},
      {kMiB + 1, kMiB + 4 * kKiB},
      {2600 * kKiB + 5, 2604 * kKiB},
      {16 * kMiB - 1, 16 * kMiB},
      {16 * kMiB, 16 * kMiB},
      {16 * kMiB + 1, 18 * kMiB},
  };
  for (const MappedCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    const size_t before = MappedBytes();
    void* p = AllocateLarge(c.bytes);
    EXPECT_EQ(MappedBytes() - before, c.mapped);
    FreeLarge(p, c.bytes);
    EXPECT_EQ(MappedBytes(), before);
  }
}

}  // namespace
}  // namespace natjoin::internal
