// The output that replaces its file: the bytes go to a temporary file in
// the target's directory, whose disk writes start as it is written (see
// writeback.h), which is flushed and renamed over the target on
// Commit(), and the directory is then flushed so that the rename survives a
// crash. The output owns the target's and the directory's descriptors and
// the temporary file, and closes or removes them when it is destroyed. Not
// thread-safe.

#ifndef NATJOIN_OUTPUT_REPLACING_OUTPUT_H_
#define NATJOIN_OUTPUT_REPLACING_OUTPUT_H_

#include <memory>
#include <string>

#include "os/descriptor.h"
#include "os/temp_file.h"
#include "output/file.h"

namespace natjoin::internal {

// An OutputFile that writes to `temp`, a file created in `dir`, and renames
// it to `name` there on Commit(). `target` is the file replaced, open, or
// none for a new file; `path` names the output in messages. A target that
// the rename cannot replace, such as a file mounted over its name, is
// overwritten in place instead. Destroying the output without a successful
// Commit() removes the temporary file and leaves the target as it was.
std::unique_ptr<OutputFile> NewReplacingOutput(std::string path,
                                               Descriptor target,
                                               Descriptor dir, std::string name,
                                               std::unique_ptr<TempFile> temp);

}  // namespace natjoin::internal

#endif  // NATJOIN_OUTPUT_REPLACING_OUTPUT_H_
