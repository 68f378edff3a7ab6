// The memory a run may take, found from the limits the process runs under:
// its memory cgroup's limit less what the other processes in the cgroup use
// (cgroup v1 or v2, wherever /proc/self/mountinfo says the hierarchy is
// mounted, else at /sys/fs/cgroup; the least along the path to the mount's
// root, or the root's own where /proc/self/cgroup cannot be read),
// RLIMIT_AS and RLIMIT_DATA less what the process uses already, and the
// memory the system has available (MemAvailable, else sysinfo()). There is
// no setting: the MemoryPlan that shares the memory out is made from what
// those allow. The parsers are pure functions of the files' text;
// CurrentMemoryLimits() reads the files. Not thread-safe (the plan set for
// tests is global).

#ifndef NATJOIN_OS_MEMORY_BUDGET_H_
#define NATJOIN_OS_MEMORY_BUDGET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "spill/memory_plan.h"

namespace natjoin::internal {

// What the plan is made from, each UINT64_MAX when there is no limit.
struct MemoryLimits {
  uint64_t cgroup = UINT64_MAX;         // the cgroup's limit less the others'
  uint64_t address_space = UINT64_MAX;  // RLIMIT_AS less the mapped size
  uint64_t data = UINT64_MAX;           // RLIMIT_DATA less the data size
  uint64_t available = UINT64_MAX;      // MemAvailable
  uint64_t resident = 0;                // this process's resident size
};

// Reads the limits of this process.
MemoryLimits CurrentMemoryLimits();

// The plan for a run under `limits`.
MemoryPlan PlanFor(const MemoryLimits& limits);

// The plan for a run under the current limits, or the one set for tests.
MemoryPlan CurrentMemoryPlan();

// Makes CurrentMemoryPlan() return `*plan`, or, when `plan` is null, the
// plan of the current limits again. For tests, which use it to run the
// spill paths with little memory inside the process.
void SetMemoryPlanForTesting(const MemoryPlan* plan);

// True when `limits` leave a run room to start: the cgroup, less what the
// others in it use, holds what the process holds now and a run's least
// buffers besides. A run without that room would be ended by the kernel.
bool RoomToStart(const MemoryLimits& limits);

// A cgroup file system mounted: the cgroup at its root, where it is
// mounted, and whether it is of cgroup v2 (else a v1 hierarchy holding the
// memory controller).
struct CgroupMount {
  std::string root;
  std::string mount_point;
  bool v2 = false;

  bool operator==(const CgroupMount&) const = default;
};

// The cgroup2 mounts and the cgroup v1 mounts of the memory controller that
// `text`, the contents of /proc/self/mountinfo, lists, in its order.
std::vector<CgroupMount> ParseCgroupMounts(std::string_view text);

// Where the cgroup file systems are found when /proc/self/mountinfo names
// none: v2 at `root`, the v1 memory controller at `root`/memory.
std::vector<CgroupMount> DefaultCgroupMounts(const std::string& root);

// A memory cgroup's directory, and whether it is of cgroup v2.
struct CgroupDirectory {
  std::string path;
  bool v2 = false;

  bool operator==(const CgroupDirectory&) const = default;
};

// The directories of the memory cgroups named in `text`, the contents of
// /proc/self/cgroup, under the first of `mounts` of their version that
// holds them: for each, the process's cgroup, then each above it up to the
// mount's root.
std::vector<CgroupDirectory> CgroupDirectories(
    std::string_view text, const std::vector<CgroupMount>& mounts);

// The bytes a cgroup may still give this process: its limit less the
// working set (`usage` less the reclaimable `inactive_file`) of its other
// processes, taken as the working set less this process's `resident` size.
// UINT64_MAX when `limit` is.
uint64_t CgroupHeadroom(uint64_t limit, uint64_t usage, uint64_t inactive_file,
                        uint64_t resident);

// A limit file's value: a number of bytes, or "max" (UINT64_MAX); UINT64_MAX
// for anything else.
uint64_t ParseLimit(std::string_view text);

// The value of the line "`key` VALUE" of `text`, the contents of a cgroup's
// memory.stat; 0 when there is none.
uint64_t ParseStatValue(std::string_view text, std::string_view key);

// The MemAvailable line of `text`, the contents of /proc/meminfo, in bytes;
// UINT64_MAX when there is none.
uint64_t ParseMemAvailable(std::string_view text);

}  // namespace natjoin::internal

#endif  // NATJOIN_OS_MEMORY_BUDGET_H_
