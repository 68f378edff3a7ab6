#include <iostream>

#include "driver/file.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  return natjoin::Main(argc, argv, natjoin::FileSystem::Default(), std::cout,
                       std::cerr);
}
