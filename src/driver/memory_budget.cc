/*
 * Works out how many bytes a run may give its tables. CurrentMemoryLimits reads the cgroup files,
 * the process's own usage, its resource limits and the system's available memory; MemoryBudget
 * then takes half the smallest. Throughout, UINT64_MAX stands for "no limit", so a source that
 * cannot be read or parsed drops out of the minimum instead of failing the run.
 */
#include "driver/memory_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "driver/descriptor.h"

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
    // End of file and a read error both end the loop, and whatever was read so far is returned.
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// Reads the leading digits and ignores what follows them, so "512 kB" gives 512. No digits, or a
// value past 64 bits, gives UINT64_MAX.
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
  // The subtraction is unsigned: without the test, usage above the limit would wrap to a huge
  // headroom.
  return limit > used ? limit - used : 0;
}

// Field `index` of /proc/self/statm, in bytes.
uint64_t StatmBytes(const std::string& statm, size_t index) {
  // Each round moves pos just past the next space: for "10 20 30" and index 2 it stops at "30".
  size_t pos = 0;
  for (size_t i = 0; i < index && pos != std::string::npos; ++i) {
    pos = statm.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return 0;
  const uint64_t pages = ParseNumber(std::string_view(statm).substr(pos));
  // An unreadable field counts as nothing used, which leaves the whole limit as headroom.
  if (pages == UINT64_MAX) return 0;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t RlimitHeadroom(int resource, uint64_t used) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0) return UINT64_MAX;
  return Headroom(limit.rlim_cur, used);
}

// True when the comma-separated `controllers` include "memory".
bool ListsMemory(std::string_view controllers) {
  for (;;) {
    const size_t comma = controllers.find(',');
    // Whole names are compared, so "memory" matches in "cpu,memory" but not as part of a longer
    // name. With no comma left, substr takes the rest.
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

}  // namespace

uint64_t ParseLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text == "max") return UINT64_MAX;
  const uint64_t value = ParseNumber(text);
  // Printing the number back rejects text that ParseNumber accepts only in part: "12kB" parses as
  // 12, but "12" differs from "12kB", so the result is UINT64_MAX.
  return std::to_string(value) == text ? value : UINT64_MAX;
}

uint64_t ParseMemAvailable(std::string_view text) {
  constexpr std::string_view kKey = "MemAvailable:";
  size_t pos = text.find(kKey);
  if (pos == std::string_view::npos) return UINT64_MAX;
  pos = text.find_first_not_of(' ', pos + kKey.size());
  if (pos == std::string_view::npos) return UINT64_MAX;
  const uint64_t kib = ParseNumber(text.substr(pos));
  // UINT64_MAX is passed through unscaled, as multiplying it would wrap and lose its meaning.
  return kib == UINT64_MAX ? kib : kib * 1024;
}

std::vector<std::string> CgroupLimitFiles(std::string_view text,
                                          const std::string& root) {
  std::vector<std::string> files;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // The min covers a last line without a newline, where end + 1 would pass the end of the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t first = line.find(':');
    // Only the first two colons separate fields, so a path may itself contain colons.
    const size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers =
        line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    std::string dir;
    std::string file;
    // An empty controller list, as in "0::/a/b", marks the cgroup v2 hierarchy; v1 lines name
    // their controllers.
    if (controllers.empty()) {
      dir = root;
      file = "/memory.max";
    } else if (ListsMemory(controllers)) {
      dir = root + "/memory";
      file = "/memory.limit_in_bytes";
    } else {
      continue;
    }
    // Climbs from the process's cgroup to the root, since a limit on any ancestor also binds. For
    // "/a/b" it adds the files of "/a/b", "/a" and the root itself, where path is empty and the
    // loop ends.
    for (;;) {
      while (!path.empty() && path.back() == '/') path.pop_back();
      files.push_back(dir);
      files.back().append(path).append(file);
      if (path.empty()) break;
      path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    }
  }
  return files;
}

MemoryLimits CurrentMemoryLimits() {
  MemoryLimits limits;
  for (const std::string& file :
       CgroupLimitFiles(ReadSmallFile("/proc/self/cgroup"), "/sys/fs/cgroup")) {
    const std::string text = ReadSmallFile(file);
    if (!text.empty())
      limits.cgroup = std::min(limits.cgroup, ParseLimit(text));
  }
  const std::string statm = ReadSmallFile("/proc/self/statm");
  // In statm, field 0 is the total mapped size and field 5 is data plus stack, both in pages.
  limits.address_space = RlimitHeadroom(RLIMIT_AS, StatmBytes(statm, 0));
  limits.data = RlimitHeadroom(RLIMIT_DATA, StatmBytes(statm, 5));
  limits.available = ParseMemAvailable(ReadSmallFile("/proc/meminfo"));
  return limits;
}

// With a cgroup limit of 8 GiB, 6 GiB available and no other limit, the budget is 3 GiB.
uint64_t MemoryBudget(const MemoryLimits& limits) {
  // Half of each: tables grow by doubling and indexes by rebuilding, and a
  // run holds buffers besides.
  return std::min({limits.cgroup, limits.address_space, limits.data,
                   limits.available}) /
         2;
}

}  // namespace natjoin::internal
