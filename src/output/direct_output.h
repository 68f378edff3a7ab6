// The output written straight to its file, for an output that is not
// replaced: a terminal, pipe, socket or device, or a file written through a
// descriptor the process holds. The output owns its descriptor, which it
// closes on Commit() or when it is destroyed. Not thread-safe.

#ifndef NATJOIN_OUTPUT_DIRECT_OUTPUT_H_
#define NATJOIN_OUTPUT_DIRECT_OUTPUT_H_

#include <memory>
#include <string>

#include "os/descriptor.h"
#include "output/file.h"

namespace natjoin::internal {

// An OutputFile that writes to `fd`, the output `path`, as it is appended
// to. A `regular` file's disk writes start as it is appended (Writeback),
// and Commit() flushes it to its device; Commit() closes `fd`.
std::unique_ptr<OutputFile> NewDirectOutput(std::string path, Descriptor fd,
                                            bool regular);

}  // namespace natjoin::internal

#endif  // NATJOIN_OUTPUT_DIRECT_OUTPUT_H_
