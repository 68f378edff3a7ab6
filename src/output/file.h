// The file system seam of the driver: reading the whole input and writing the
// output. FileSystem::Default() is the real one; tests substitute their own to
// make reads or writes fail on demand.
//
// The output path is judged by what opening it reaches, never by the text of
// a link:
//  - A file this process already writes to through a descriptor it holds
//    (standard output or error, or any other, by any name: /dev/stdout,
//    /proc/self/fd/1, a link to either) is written through that descriptor,
//    at its current position, as a shell redirection expects.
//  - Anything else that is not a regular file (a pipe, a terminal, a socket,
//    a device) is written directly.
//  - A regular file is replaced atomically when the replacement keeps its
//    owner and group, permission bits, extended attributes (ACLs among them)
//    and its single link: the bytes go to a temporary file in its directory,
//    which is flushed and renamed over it on Commit(), and the directory is
//    flushed. Otherwise, or when the directory refuses a new file, the file
//    is overwritten in place on Commit() from a complete staged copy in
//    $TMPDIR (default /tmp): under a lock on the file, with signals held
//    back, and only once every block the new content needs is sure, so that
//    a failure leaves the old content.
//    Its inode flags (chattr +d, +A, ...) count among what a replacement
//    keeps. A file mounted over its name (a bind mount of a single file)
//    cannot be renamed over, and is overwritten in place the same way.
//  - A path that does not exist yet becomes a new file through the same
//    temporary file and rename; a symbolic link to a missing file creates
//    that file.
// No temporary file outlives the run: it is created without a name where the
// file system and /proc allow, and a named one is removed when SIGINT,
// SIGTERM, SIGHUP or SIGXFSZ ends the process.
//
// Where it lives: posix_file_system.cc opens the input and chooses the kind
// of each output; held_descriptors.h finds a descriptor the process holds,
// direct_output.h writes straight to a file, replacing_output.h replaces a
// file by rename (temp_file.h, file_identity.h), and in_place_output.h
// overwrites one in place; writeback.h starts the disk writes of a regular
// file as it is appended.

#ifndef NATJOIN_OUTPUT_FILE_H_
#define NATJOIN_OUTPUT_FILE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "input/input_file.h"
#include "util/status.h"

namespace natjoin::internal {

// An output being written. Destroying it without a successful Commit()
// leaves an existing regular target as it was, and no temporary file.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual Status Append(std::string_view bytes) = 0;
  // Makes everything appended durable and visible under the target path.
  virtual Status Commit() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Sets `*input` to the whole file at `path`, read or mapped.
  virtual Status OpenInput(const std::string& path,
                           std::unique_ptr<InputFile>* input) = 0;

  // Opens `path` for output. Nothing visible changes before Commit(), except
  // for outputs that are not regular files and for files written through a
  // descriptor the process holds.
  virtual Status NewOutputFile(const std::string& path,
                               std::unique_ptr<OutputFile>* file) = 0;

  // The real file system. Never deleted.
  static FileSystem* Default();
};

// Lets a test act in the middle of an in-place overwrite: `pause` is called
// once in each Commit() of a file written in place, at a moment when the
// file holds neither its old content nor the new one, while the file is
// locked and signals are held back. An empty function, the default, turns
// it off. Not thread-safe; for tests only.
void SetInPlacePauseForTesting(std::function<void()> pause);

}  // namespace natjoin::internal

#endif  // NATJOIN_OUTPUT_FILE_H_
