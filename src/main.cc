#include <csignal>
#include <iostream>

#include "command/memory_reserve.h"
#include "command/run.h"
#include "output/file.h"

int main(int argc, char** argv) {
  // A write beyond the file size limit (ulimit -f) then fails with EFBIG,
  // which is reported, instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!natjoin::internal::ReserveMemoryForErrors()) {
    natjoin::internal::ReportOutOfMemory();
    return 1;
  }
  return natjoin::internal::Main(argc, argv,
                                 natjoin::internal::FileSystem::Default(),
                                 std::cout, std::cerr);
}
