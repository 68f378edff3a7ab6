#include "os/memory_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "os/descriptor.h"

namespace natjoin::internal {

namespace {

// The contents of a small file, such as those of /proc and /sys, whose
// size stat does not tell; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

uint64_t ParseNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return UINT64_MAX;
  return value;
}

// `limit` less `used`, or UINT64_MAX when there is no limit.
uint64_t Headroom(rlim_t limit, uint64_t used) {
  if (limit == RLIM_INFINITY) return UINT64_MAX;
  return limit > used ? limit - used : 0;
}

// Field `index` of /proc/self/statm, in bytes.
uint64_t StatmBytes(const std::string& statm, size_t index) {
  size_t pos = 0;
  for (size_t i = 0; i < index && pos != std::string::npos; ++i) {
    pos = statm.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return 0;
  const uint64_t pages = ParseNumber(std::string_view(statm).substr(pos));
  if (pages == UINT64_MAX) return 0;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t RlimitHeadroom(int resource, uint64_t used) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0) return UINT64_MAX;
  return Headroom(limit.rlim_cur, used);
}

// True when the comma-separated `options` include `name`.
bool ListsOption(std::string_view options, std::string_view name) {
  for (;;) {
    const size_t comma = options.find(',');
    if (options.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

// Takes the next line of `*text`, without its line feed.
std::string_view TakeTextLine(std::string_view* text) {
  const size_t end = std::min(text->find('\n'), text->size());
  const std::string_view line = text->substr(0, end);
  text->remove_prefix(std::min(end + 1, text->size()));
  return line;
}

// The space-separated fields of `line`.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t space = std::min(line.find(' '), line.size());
    if (space > 0) fields.push_back(line.substr(0, space));
    line.remove_prefix(std::min(space + 1, line.size()));
  }
  return fields;
}

// A path of /proc/self/mountinfo, whose spaces, tabs, line feeds and
// backslashes are written as octal escapes ("\040").
std::string Unescape(std::string_view field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") ==
            std::string_view::npos) {
      path +=
          static_cast<char>((field[i + 1] - '0') * 64 +
                            (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

void DropTrailingSlashes(std::string* path) {
  while (!path->empty() && path->back() == '/') path->pop_back();
}

// The part of `path` below `root`, from its slash on ("" for the root
// itself); false when `path` is not at or below `root`.
bool PathBelow(std::string path, std::string root, std::string* rest) {
  DropTrailingSlashes(&path);
  DropTrailingSlashes(&root);
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() > root.size() && path[root.size()] != '/') return false;
  *rest = path.substr(root.size());
  return true;
}

// The headroom of the cgroup in `dir`, UINT64_MAX when it has no limit.
uint64_t HeadroomOf(const CgroupDirectory& dir, uint64_t resident) {
  const std::string limit_text = ReadSmallFile(
      dir.path + (dir.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  if (limit_text.empty()) return UINT64_MAX;
  const uint64_t limit = ParseLimit(limit_text);
  if (limit == UINT64_MAX) return limit;
  uint64_t usage = ParseLimit(ReadSmallFile(
      dir.path + (dir.v2 ? "/memory.current" : "/memory.usage_in_bytes")));
  if (usage == UINT64_MAX) usage = 0;
  const std::string stat = ReadSmallFile(dir.path + "/memory.stat");
  const uint64_t inactive =
      ParseStatValue(stat, dir.v2 ? "inactive_file" : "total_inactive_file");
  return CgroupHeadroom(limit, usage, inactive, resident);
}

// The memory the system has available by sysinfo(), which answers where
// /proc/meminfo cannot be read: the free memory and the buffers.
uint64_t SysinfoAvailable() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return UINT64_MAX;
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return (uint64_t{info.freeram} + info.bufferram) * unit;
}

// The least a run needs beside what the process holds when it starts: the
// buffers of reading the input and writing the output, the tables of a
// small input, and what the kernel keeps for the process.
constexpr uint64_t kLeastRunBytes = uint64_t{2} << 20;

std::optional<MemoryPlan> plan_for_testing;

}  // namespace

uint64_t ParseLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text == "max") return UINT64_MAX;
  const uint64_t value = ParseNumber(text);
  return std::to_string(value) == text ? value : UINT64_MAX;
}

uint64_t ParseMemAvailable(std::string_view text) {
  constexpr std::string_view kKey = "MemAvailable:";
  size_t pos = text.find(kKey);
  if (pos == std::string_view::npos) return UINT64_MAX;
  pos = text.find_first_not_of(' ', pos + kKey.size());
  if (pos == std::string_view::npos) return UINT64_MAX;
  const uint64_t kib = ParseNumber(text.substr(pos));
  return kib == UINT64_MAX ? kib : kib * 1024;
}

uint64_t ParseStatValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::string_view line = TakeTextLine(&text);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ' ') {
      const uint64_t value = ParseLimit(line.substr(key.size() + 1));
      return value == UINT64_MAX ? 0 : value;
    }
  }
  return 0;
}

uint64_t CgroupHeadroom(uint64_t limit, uint64_t usage, uint64_t inactive_file,
                        uint64_t resident) {
  if (limit == UINT64_MAX) return limit;
  const uint64_t working_set =
      usage > inactive_file ? usage - inactive_file : 0;
  const uint64_t others = working_set > resident ? working_set - resident : 0;
  return limit > others ? limit - others : 0;
}

std::vector<CgroupMount> ParseCgroupMounts(std::string_view text) {
  std::vector<CgroupMount> mounts;
  while (!text.empty()) {
    const std::vector<std::string_view> fields = Fields(TakeTextLine(&text));
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE
    // SOURCE SUPER-OPTIONS
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    const bool v2 = type == "cgroup2";
    if (!v2 && !(type == "cgroup" && ListsOption(fields[dash + 3], "memory"))) {
      continue;
    }
    mounts.push_back({Unescape(fields[3]), Unescape(fields[4]), v2});
  }
  return mounts;
}

std::vector<CgroupMount> DefaultCgroupMounts(const std::string& root) {
  return {{"/", root, true}, {"/", root + "/memory", false}};
}

std::vector<CgroupDirectory> CgroupDirectories(
    std::string_view text, const std::vector<CgroupMount>& mounts) {
  std::vector<CgroupDirectory> dirs;
  while (!text.empty()) {
    const std::string_view line = TakeTextLine(&text);
    const size_t first = line.find(':');
    const size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers =
        line.substr(first + 1, second - first - 1);
    const bool v2 = controllers.empty();
    if (!v2 && !ListsOption(controllers, "memory")) continue;
    const std::string path(line.substr(second + 1));
    for (const CgroupMount& mount : mounts) {
      std::string rest;
      if (mount.v2 != v2 || !PathBelow(path, mount.root, &rest)) continue;
      std::string base = mount.mount_point;
      DropTrailingSlashes(&base);
      for (;;) {
        dirs.push_back({base + rest, v2});
        if (rest.empty()) break;
        rest.erase(rest.rfind('/'));
      }
      break;
    }
  }
  return dirs;
}

MemoryLimits CurrentMemoryLimits() {
  MemoryLimits limits;
  const std::string statm = ReadSmallFile("/proc/self/statm");
  limits.resident = StatmBytes(statm, 1);
  std::vector<CgroupMount> mounts =
      ParseCgroupMounts(ReadSmallFile("/proc/self/mountinfo"));
  if (mounts.empty()) mounts = DefaultCgroupMounts("/sys/fs/cgroup");
  // Without /proc/self/cgroup, the cgroups at the mounts' roots, which in
  // a container of its own cgroup namespace are the container's.
  std::string cgroups = ReadSmallFile("/proc/self/cgroup");
  if (cgroups.empty()) cgroups = "0::/\n1:memory:/\n";
  for (const CgroupDirectory& dir : CgroupDirectories(cgroups, mounts)) {
    limits.cgroup = std::min(limits.cgroup, HeadroomOf(dir, limits.resident));
  }
  limits.address_space = RlimitHeadroom(RLIMIT_AS, StatmBytes(statm, 0));
  limits.data = RlimitHeadroom(RLIMIT_DATA, StatmBytes(statm, 5));
  const std::string meminfo = ReadSmallFile("/proc/meminfo");
  limits.available =
      meminfo.empty() ? SysinfoAvailable() : ParseMemAvailable(meminfo);
  return limits;
}

MemoryPlan PlanFor(const MemoryLimits& limits) {
  return MemoryPlan::ForLimits(std::min({limits.cgroup, limits.address_space,
                                         limits.data, limits.available}),
                               limits.address_space);
}

MemoryPlan CurrentMemoryPlan() {
  if (plan_for_testing) return *plan_for_testing;
  return PlanFor(CurrentMemoryLimits());
}

void SetMemoryPlanForTesting(const MemoryPlan* plan) {
  plan_for_testing.reset();
  if (plan != nullptr) plan_for_testing = *plan;
}

bool RoomToStart(const MemoryLimits& limits) {
  return limits.cgroup == UINT64_MAX ||
         limits.cgroup >= limits.resident + kLeastRunBytes;
}

}  // namespace natjoin::internal
