#include "command/memory_reserve.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace natjoin::internal {

namespace {

// Room for a few exceptions, the message of one and the frames that unwind,
// kept below malloc's threshold for mappings of their own so that the freed
// block serves small allocations.
constexpr size_t kReserveBytes = size_t{64} << 10;

void* g_reserve = nullptr;

void ReleaseReserveAndThrow() {
  std::free(g_reserve);
  g_reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace

bool ReserveMemoryForErrors() {
  g_reserve = std::malloc(kReserveBytes);
  if (g_reserve == nullptr) return false;
  std::set_new_handler(ReleaseReserveAndThrow);
  return true;
}

void ReportOutOfMemory() {
  static constexpr char kMessage[] = "natjoin: out of memory\n";
  const char* p = kMessage;
  size_t left = sizeof(kMessage) - 1;
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace natjoin::internal
