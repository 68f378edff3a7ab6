// The output that overwrites its file in place, as a shell redirection
// does, but only on Commit(): until then the bytes are staged in an unnamed
// file in $TMPDIR (default /tmp), so that a run that fails leaves the file
// as it was. Commit() locks the file, holds back signals until the file is
// whole, and makes sure of every block the new content needs before it
// overwrites the first byte of the old.
//
// The output owns the target's descriptor and the staged copy; both close
// when it is destroyed. Not thread-safe.

#ifndef NATJOIN_OUTPUT_IN_PLACE_OUTPUT_H_
#define NATJOIN_OUTPUT_IN_PLACE_OUTPUT_H_

#include <memory>
#include <string>

#include "os/descriptor.h"
#include "output/file.h"

namespace natjoin::internal {

// Why the output's own directory took no replacement: the directory and the
// error, when it refused the temporary file.
struct Refusal {
  std::string dir;
  int error = 0;
};

// Sets `*file` to an output that overwrites `target`, the open regular file
// `path`, in place on Commit(). `refusal` tells why the file's own
// directory took no replacement, for the message when the staging
// directory refuses the staged copy as well.
Status OverwriteInPlace(const std::string& path, Descriptor target,
                        const Refusal& refusal,
                        std::unique_ptr<OutputFile>* file);

// Overwrites the open file `target`, the output `path`, in place with the
// content of the complete file `complete`.
Status OverwriteWithComplete(const std::string& path, Descriptor target,
                             int complete);

}  // namespace natjoin::internal

#endif  // NATJOIN_OUTPUT_IN_PLACE_OUTPUT_H_
