// The memory budget's sources: the cgroup file systems of
// /proc/self/mountinfo, the cgroups of /proc/self/cgroup under them, the
// limit, usage and memory.stat files' values, /proc/meminfo, and the plan
// made of them.

#include "os/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace natjoin::internal {
namespace {

struct CgroupCase {
  const char* what;
  const char* text;
  std::vector<CgroupDirectory> dirs;
};

// Where /proc/self/mountinfo names no cgroup file system, the hierarchies
// are looked for at a fixed root.
TEST(MemoryBudgetTest, CgroupDirectoriesRunFromTheProcessCgroupToTheRoot) {
  const std::vector<CgroupCase> cases = {
      {"cgroup v2",
       "0::/user.slice/run-1.scope\n",
       {{"R/user.slice/run-1.scope", true},
        {"R/user.slice", true},
        {"R", true}}},
      {"cgroup v2 at its namespace's root", "0::/\n", {{"R", true}}},
      {"cgroup v1, memory among other controllers",
       "5:cpu,cpuacct:/a\n4:memory:/process_api/x\n3:pids:/b\n",
       {{"R/memory/process_api/x", false},
        {"R/memory/process_api", false},
        {"R/memory", false}}},
      {"cgroup v1, memory joined with another controller",
       "7:blkio,memory:/c",
       {{"R/memory/c", false}, {"R/memory", false}}},
      {"no memory controller", "3:pids:/b\n2:memoryx:/d\n", {}},
      {"lines that are not of the form", "garbage\n\n1:\n", {}},
  };
  for (const CgroupCase& c : cases) {
    EXPECT_EQ(CgroupDirectories(c.text, DefaultCgroupMounts("R")), c.dirs)
        << c.what;
  }
}

struct MountCase {
  const char* what;
  const char* mountinfo;
  std::vector<CgroupMount> mounts;
};

TEST(MemoryBudgetTest, ParsesTheCgroupMountsOfMountinfo) {
  const std::vector<MountCase> cases = {
      {"cgroup v1 beside cgroup v2 without the memory controller",
       "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
       "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup "
       "rw,memory\n"
       "40 31 0:37 / /sys/fs/cgroup/systemd rw - cgroup cgroup "
       "rw,name=systemd\n"
       "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 "
       "rw\n",
       {{"/", "/sys/fs/cgroup/memory", false},
        {"/", "/sys/fs/cgroup/unified", true}}},
      {"cgroup v2 elsewhere, with optional fields and an escaped space",
       "29 1 0:26 /docker/abc /mnt/cg\\040two rw,nosuid shared:4 master:1 - "
       "cgroup2 cgroup2 rw,nsdelegate\n",
       {{"/docker/abc", "/mnt/cg two", true}}},
      {"memory joined with other controllers",
       "35 31 0:32 /kube /cg/mem rw - cgroup cgroup rw,cpuset,memory,pids\n",
       {{"/kube", "/cg/mem", false}}},
      {"no cgroup file system, and lines cut short",
       "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
       "23 1 0:5 / /x rw - cgroup2\n"
       "garbage\n\n",
       {}},
  };
  for (const MountCase& c : cases) {
    EXPECT_EQ(ParseCgroupMounts(c.mountinfo), c.mounts) << c.what;
  }
}

struct DirectoryCase {
  const char* what;
  std::vector<CgroupMount> mounts;
  const char* cgroup;
  std::vector<CgroupDirectory> dirs;
};

// The process's cgroup is found under the mount whose root holds it, and
// the walk up stops at that mount's root.
TEST(MemoryBudgetTest, CgroupDirectoriesAreUnderTheMountsThatHoldThem) {
  const std::vector<DirectoryCase> cases = {
      {"v1 memory mounted at its hierarchy's root",
       {{"/", "/sys/fs/cgroup/unified", true},
        {"/", "/sys/fs/cgroup/memory", false}},
       "4:memory:/process_api/x\n0::/\n",
       {{"/sys/fs/cgroup/memory/process_api/x", false},
        {"/sys/fs/cgroup/memory/process_api", false},
        {"/sys/fs/cgroup/memory", false},
        {"/sys/fs/cgroup/unified", true}}},
      {"a container's cgroup mounted as the root of its file system",
       {{"/docker/abc", "/sys/fs/cgroup", true}},
       "0::/docker/abc/worker\n",
       {{"/sys/fs/cgroup/worker", true}, {"/sys/fs/cgroup", true}}},
      {"a mount point with a trailing slash, a cgroup path with one",
       {{"/", "/cg/", false}},
       "3:memory:/a/\n",
       {{"/cg/a", false}, {"/cg", false}}},
      {"a cgroup outside the first mount's root is found under the second",
       {{"/other", "/first", true}, {"/", "/second", true}},
       "0::/job\n",
       {{"/second/job", true}, {"/second", true}}},
      {"a root that is only a prefix of the cgroup's name does not hold it",
       {{"/doc", "/m", true}},
       "0::/docker\n",
       {}},
      {"no mount of the cgroup's version",
       {{"/", "/m", true}},
       "4:memory:/a\n",
       {}},
  };
  for (const DirectoryCase& c : cases) {
    EXPECT_EQ(CgroupDirectories(c.cgroup, c.mounts), c.dirs) << c.what;
  }
}

TEST(MemoryBudgetTest, ParsesMemoryStatValues) {
  const char* v2 =
      "anon 1048576\nfile 9527296\nactive_file 0\ninactive_file 9527296\n"
      "slab 100\n";
  const char* v1 =
      "cache 9527296\ninactive_file 4096\nhierarchical_memory_limit "
      "9223372036854771712\ntotal_inactive_file 9527296\n";
  EXPECT_EQ(ParseStatValue(v2, "inactive_file"), 9527296u);
  EXPECT_EQ(ParseStatValue(v2, "active_file"), 0u);
  EXPECT_EQ(ParseStatValue(v1, "inactive_file"), 4096u);
  EXPECT_EQ(ParseStatValue(v1, "total_inactive_file"), 9527296u);
  EXPECT_EQ(ParseStatValue(v1, "file"), 0u);
  EXPECT_EQ(ParseStatValue("", "inactive_file"), 0u);
  EXPECT_EQ(ParseStatValue("inactive_file x\n", "inactive_file"), 0u);
}

struct HeadroomCase {
  const char* what;
  uint64_t limit;
  uint64_t usage;
  uint64_t inactive_file;
  uint64_t resident;
  uint64_t headroom;
};

TEST(MemoryBudgetTest, CgroupHeadroomIsTheLimitLessWhatOthersUse) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::vector<HeadroomCase> cases = {
      {"no limit", UINT64_MAX, 600 * kMiB, 0, 10 * kMiB, UINT64_MAX},
      {"alone in the cgroup", 1024 * kMiB, 10 * kMiB, 0, 10 * kMiB,
       1024 * kMiB},
      {"another process holds 600 MiB", 1024 * kMiB, 610 * kMiB, 0, 10 * kMiB,
       424 * kMiB},
      {"page cache that can be reclaimed is not held", 1024 * kMiB, 610 * kMiB,
       500 * kMiB, 10 * kMiB, 924 * kMiB},
      {"cache beyond the usage", 1024 * kMiB, 10 * kMiB, 20 * kMiB, 5 * kMiB,
       1024 * kMiB},
      {"others hold more than the limit", 64 * kMiB, 100 * kMiB, 0, 1 * kMiB,
       0},
  };
  for (const HeadroomCase& c : cases) {
    EXPECT_EQ(CgroupHeadroom(c.limit, c.usage, c.inactive_file, c.resident),
              c.headroom)
        << c.what;
  }
}

// A cgroup that cannot hold what the process holds and a small run's
// buffers besides ends the run with a message, before the kernel ends it.
TEST(MemoryBudgetTest, RoomToStartNeedsTheResidentSizeAndTwoMebibytes) {
  constexpr uint64_t kMiB = 1 << 20;
  MemoryLimits limits;
  limits.resident = 3 * kMiB;
  EXPECT_TRUE(RoomToStart(limits));
  limits.cgroup = 5 * kMiB;
  EXPECT_TRUE(RoomToStart(limits));
  limits.cgroup = 5 * kMiB - 1;
  EXPECT_FALSE(RoomToStart(limits));
  limits.cgroup = 0;
  EXPECT_FALSE(RoomToStart(limits));
  limits.cgroup = 4 * kMiB;
  limits.address_space = 0;
  limits.resident = 1 * kMiB;
  EXPECT_TRUE(RoomToStart(limits));
}

TEST(MemoryBudgetTest, ParsesLimitValues) {
  EXPECT_EQ(ParseLimit("536870912\n"), 536870912u);
  EXPECT_EQ(ParseLimit("max\n"), UINT64_MAX);
  EXPECT_EQ(ParseLimit("9223372036854771712\n"), 9223372036854771712u);
  EXPECT_EQ(ParseLimit(""), UINT64_MAX);
  EXPECT_EQ(ParseLimit("12abc"), UINT64_MAX);
  EXPECT_EQ(ParseLimit("99999999999999999999999"), UINT64_MAX);
}

TEST(MemoryBudgetTest, ParsesMemAvailableInBytes) {
  EXPECT_EQ(ParseMemAvailable("MemTotal:       24000000 kB\n"
                              "MemFree:        20000000 kB\n"
                              "MemAvailable:   23000000 kB\n"),
            uint64_t{23000000} * 1024);
  EXPECT_EQ(ParseMemAvailable("MemTotal:       24000000 kB\n"), UINT64_MAX);
}

TEST(MemoryBudgetTest, BudgetIsHalfTheSmallestLimit) {
  MemoryLimits limits;
  EXPECT_EQ(PlanFor(limits).budget, UINT64_MAX / 2);
  limits.available = 8000;
  limits.cgroup = 1000;
  limits.address_space = 3000;
  EXPECT_EQ(PlanFor(limits).budget, 500u);
  limits.data = 600;
  EXPECT_EQ(PlanFor(limits).budget, 300u);
}

// The shares of a budget of 64 MiB: what a phase holds and what a spilled
// join holds together stay within it, as do the spill buffers and those of
// a merge with the buffers of the next join, each of
// which stays between 4 KiB and 1 MiB. A mapped input leaves a quarter of
// the address space to the run, and at least the run's buffers.
TEST(MemoryBudgetTest, PlanSharesTheBudgetOut) {
  constexpr uint64_t kMiB = 1 << 20;
  const MemoryPlan plan = MemoryPlan::ForLimits(128 * kMiB, 400 * kMiB);
  EXPECT_EQ(plan.budget, 64 * kMiB);
  EXPECT_EQ(plan.held, 32 * kMiB);
  EXPECT_EQ(plan.spilled_join.chunk, 16 * kMiB);
  EXPECT_EQ(plan.spilled_join.group_copy, 8 * kMiB);
  EXPECT_EQ(plan.spilled_join.buffers, 4 * kMiB);
  EXPECT_EQ(plan.spilled_join.BufferSize(1), 1 * kMiB);
  EXPECT_EQ(plan.spilled_join.BufferSize(256), 16u << 10);
  EXPECT_EQ(plan.spilled_join.BufferSize(4096), 4u << 10);
  // The merge, once the chunks are let go, takes the join's share but for
  // the buffers of the join whose partitions it feeds.
  EXPECT_EQ(plan.spilled_join.merge_buffers, 28 * kMiB);
  EXPECT_EQ(plan.spilled_join.MergeBufferSize(256), 112u << 10);
  EXPECT_EQ(plan.spool_buffer, 1 * kMiB);
  EXPECT_EQ(plan.input_in_memory, 16 * kMiB);
  EXPECT_EQ(plan.mapped_input, 300 * kMiB);
  // A mapping of 3/4 of a small address space would leave too little for
  // the run's buffers, 2 MiB.
  constexpr uint64_t kRunBuffers = 2 * kMiB;
  EXPECT_EQ(MemoryPlan::ForLimits(6 * kMiB, 6 * kMiB).mapped_input,
            6 * kMiB - kRunBuffers);
  // No budget still leaves a chunk room for an index to pay.
  EXPECT_EQ(MemoryPlan::ForBudget(0).spilled_join.chunk, 64u << 10);
  EXPECT_EQ(MemoryPlan::ForBudget(5000).budget, 5000u);
  EXPECT_EQ(MemoryPlan::ForBudget(UINT64_MAX).budget, UINT64_MAX / 2);
}

}  // namespace
}  // namespace natjoin::internal
