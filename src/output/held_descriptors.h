// The descriptors this process holds open, as the output sees them: a file
// the process already writes to through a descriptor it holds (standard
// output or error, or any other, by any name) is written through that
// descriptor, at its current position, as a shell redirection expects.
// These functions look at the process's descriptors when they are called
// and keep nothing; the answer holds while no other thread opens or closes
// descriptors.

#ifndef NATJOIN_OUTPUT_HELD_DESCRIPTORS_H_
#define NATJOIN_OUTPUT_HELD_DESCRIPTORS_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "output/file.h"
#include "util/status.h"

namespace natjoin::internal {

// A descriptor other than `opened` through which this process already
// writes to the file `st` describes, or -1.
int HeldDescriptor(const struct stat& st, int opened);

// Sets `*file` to an output that writes to the file `st` describes, the
// output `path`, through a copy of the descriptor `held`.
Status WriteThroughHeld(const std::string& path, int held,
                        const struct stat& st,
                        std::unique_ptr<OutputFile>* file);

}  // namespace natjoin::internal

#endif  // NATJOIN_OUTPUT_HELD_DESCRIPTORS_H_
