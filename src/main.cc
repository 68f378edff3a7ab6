#include <malloc.h>

#include <csignal>
#include <iostream>

#include "command/memory_reserve.h"
#include "command/run.h"
#include "output/file.h"

int main(int argc, char** argv) {
  // A write beyond the file size limit (ulimit -f) then fails with EFBIG,
  // which is reported, instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // malloc raises these thresholds as mapped blocks are freed, up to
  // megabytes: the heap then keeps freed memory, and maps or not, as the
  // placement of the heap happens to fall, so that a run near a memory limit
  // passes one time and fails the next. At their defaults, fixed, the memory
  // a run holds follows from its input.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  if (!natjoin::internal::ReserveMemoryForErrors()) {
    natjoin::internal::ReportOutOfMemory();
    return 1;
  }
  return natjoin::internal::Main(argc, argv,
                                 natjoin::internal::FileSystem::Default(),
                                 std::cout, std::cerr);
}
