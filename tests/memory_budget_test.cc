// The memory budget's sources: the cgroup limit files named by
// /proc/self/cgroup, the limit files' values, /proc/meminfo, and the budget
// made of them.

#include "driver/memory_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace natjoin::internal {
namespace {

struct CgroupCase {
  const char* what;
  const char* text;
  std::vector<std::string> files;
};

TEST(MemoryBudgetTest, CgroupLimitFilesRunFromTheProcessCgroupToTheRoot) {
  const std::vector<CgroupCase> cases = {
      {"cgroup v2",
       "0::/user.slice/run-1.scope\n",
       {"R/user.slice/run-1.scope/memory.max", "R/user.slice/memory.max",
        "R/memory.max"}},
      {"cgroup v2 at its namespace's root", "0::/\n", {"R/memory.max"}},
      {"cgroup v1, memory among other controllers",
       "5:cpu,cpuacct:/a\n4:memory:/process_api/x\n3:pids:/b\n",
       {"R/memory/process_api/x/memory.limit_in_bytes",
        "R/memory/process_api/memory.limit_in_bytes",
        "R/memory/memory.limit_in_bytes"}},
      {"cgroup v1, memory joined with another controller",
       "7:blkio,memory:/c",
       {"R/memory/c/memory.limit_in_bytes", "R/memory/memory.limit_in_bytes"}},
      {"no memory controller", "3:pids:/b\n2:memoryx:/d\n", {}},
      {"lines that are not of the form", "garbage\n\n1:\n", {}},
  };
  for (const CgroupCase& c : cases) {
    EXPECT_EQ(CgroupLimitFiles(c.text, "R"), c.files) << c.what;
  }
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
  EXPECT_EQ(MemoryBudget(limits), UINT64_MAX / 2);
  limits.available = 8000;
  limits.cgroup = 1000;
  limits.address_space = 3000;
  EXPECT_EQ(MemoryBudget(limits), 500u);
  limits.data = 600;
  EXPECT_EQ(MemoryBudget(limits), 300u);
}

}  // namespace
}  // namespace natjoin::internal
