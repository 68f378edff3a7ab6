// The address space AllocateLarge() takes for an allocation, seen in
// MappedBytes(): nothing mapped below the threshold, whole pages up to
// blocks of many huge pages, whole huge pages beyond. Regression: a buffer
// of 2.6 MB for a long value was mapped as 4 MiB, and under a limit on the
// address space a run then failed or not as its rows fell into partitions.
//
// And the reuse of freed mappings while a LargeMemoryReuse lives.
// Regression: a join by way of temporary files mapped every chunk's arrays
// afresh, and faulting in and clearing them took a third of a run under
// ulimit -v.

#include "util/large_allocator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>

#include "support/sanitizer.h"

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
      {64 * kKiB - 1, 0},          {64 * kKiB, 64 * kKiB},
      {kMiB + 1, kMiB + 4 * kKiB}, {2600 * kKiB + 5, 2604 * kKiB},
      {16 * kMiB - 1, 16 * kMiB},  {16 * kMiB, 16 * kMiB},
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

struct ReuseCase {
  const char* what;
  size_t freed;
  size_t requested;
  bool reused;
};

TEST(LargeAllocatorTest, ReusesAFreedMappingForARequestWithinAnEighth) {
  const ReuseCase cases[] = {
      {"the same size", kMiB, kMiB, true},
      {"larger by less than an eighth", kMiB, kMiB + 100 * kKiB, true},
      {"smaller by less than an eighth", kMiB, kMiB - 100 * kKiB, true},
      {"twice as large", kMiB, 2 * kMiB, false},
      {"half as large", kMiB, kMiB / 2, false},
      {"many huge pages", 20 * kMiB, 22 * kMiB, true},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = MappedBytes();
    {
      const LargeMemoryReuse reuse(64 * kMiB);
      auto* freed = static_cast<char*>(AllocateLarge(c.freed));
      freed[0] = 'x';
      FreeLarge(freed, c.freed);
      EXPECT_EQ(MappedBytes(), before);
      EXPECT_EQ(KeptLargeBytes(), c.freed);

      auto* p = static_cast<char*>(AllocateLarge(c.requested));
      // The reused memory keeps what was written to it, and is counted at
      // the size requested.
      EXPECT_EQ(p[0] == 'x', c.reused);
      EXPECT_EQ(KeptLargeBytes(), c.reused ? 0 : c.freed);
      EXPECT_EQ(MappedBytes() - before, c.requested);
      p[c.requested - 1] = 'y';
      FreeLarge(p, c.requested);
    }
    EXPECT_EQ(KeptLargeBytes(), 0);
    EXPECT_EQ(MappedBytes(), before);
  }
}

TEST(LargeAllocatorTest, KeepsTheNewestMappingsWithinWhatItIsGiven) {
  void* p[4];
  for (void*& q : p) q = AllocateLarge(kMiB);
  {
    const LargeMemoryReuse reuse(3 * kMiB);
    for (void* q : p) FreeLarge(q, kMiB);
    EXPECT_EQ(KeptLargeBytes(), 3 * kMiB);
    // The oldest went back; the newest serves the next request.
    void* again = AllocateLarge(kMiB);
    EXPECT_NE(again, p[0]);
    FreeLarge(again, kMiB);
  }
  EXPECT_EQ(KeptLargeBytes(), 0);
}

TEST(LargeAllocatorTest, KeepsNothingWithoutAReuse) {
  void* p = AllocateLarge(kMiB);
  FreeLarge(p, kMiB);
  EXPECT_EQ(KeptLargeBytes(), 0);
}

// The address space the process has mapped.
size_t VirtualBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * 4 * kKiB;
}

// Under an address space with room for 48 MiB more, keeps 40 MiB, then
// maps 20 MiB, and exits with 0.
[[noreturn]] void MapOnceTheKeptGoBack() {
  const rlim_t most = VirtualBytes() + 48 * kMiB;
  const rlimit limit{most, most};
  setrlimit(RLIMIT_AS, &limit);
  const LargeMemoryReuse reuse(64 * kMiB);
  FreeLarge(AllocateLarge(40 * kMiB), 40 * kMiB);
  FreeLarge(AllocateLarge(20 * kMiB), 20 * kMiB);
  std::exit(0);
}

TEST(LargeAllocatorTest, ReturnsWhatItKeepsWhenTheAddressSpaceRunsOut) {
  if (kAddressSanitizer || kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime does not run under ulimit -v";
  }
  EXPECT_EXIT(MapOnceTheKeptGoBack(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace natjoin::internal
