// The memory a run may take for the tables it holds, found from the limits
// the process runs under: its memory cgroup's limit (cgroup v1 or v2, the
// smallest along the path to the hierarchy's root), RLIMIT_AS and
// RLIMIT_DATA less what the process uses already, and the memory the system
// has available. There is no setting: the budget is what those allow,
// with room left for what a run holds besides its tables. Stateless.

#ifndef NATJOIN_DRIVER_MEMORY_BUDGET_H_
#define NATJOIN_DRIVER_MEMORY_BUDGET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace natjoin::internal {

// What the budget is made from, each UINT64_MAX when there is no limit.
struct MemoryLimits {
  uint64_t cgroup = UINT64_MAX;         // the cgroup's memory limit
  uint64_t address_space = UINT64_MAX;  // RLIMIT_AS less the mapped size
  uint64_t data = UINT64_MAX;           // RLIMIT_DATA less the data size
  uint64_t available = UINT64_MAX;      // MemAvailable
};

// Reads the limits of this process.
MemoryLimits CurrentMemoryLimits();

// The bytes a run may give its tables under `limits`.
uint64_t MemoryBudget(const MemoryLimits& limits);

// The files that hold the memory limits of the cgroups named in `text`, the
// contents of /proc/self/cgroup: for each memory hierarchy, the limit file
// of the process's cgroup and of each cgroup above it, under `root` (the
// mount point of the cgroup file systems, /sys/fs/cgroup).
std::vector<std::string> CgroupLimitFiles(std::string_view text,
                                          const std::string& root);

// A limit file's value: a number of bytes, or "max" (UINT64_MAX); UINT64_MAX
// for anything else.
uint64_t ParseLimit(std::string_view text);

// The MemAvailable line of `text`, the contents of /proc/meminfo, in bytes;
// UINT64_MAX when there is none.
uint64_t ParseMemAvailable(std::string_view text);

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_MEMORY_BUDGET_H_
