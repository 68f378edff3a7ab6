#include <iostream>

#include "driver/file.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  return natjoin::internal::Main(argc, argv,
                                 natjoin::internal::FileSystem::Default(),
                                 std::cout, std::cerr);
}
