// The file system seam of the driver: reading the whole input and writing the
// output. FileSystem::Default() is the real one; tests substitute their own to
// make reads or writes fail on demand.
//
// Output to a regular file (or a path that does not exist yet) is atomic: the
// bytes go to a temporary file in the target's directory, which replaces the
// target only when Commit() succeeds. A symbolic link's target is replaced,
// not the link. Other outputs (a terminal, a pipe, a device) are written
// directly.

#ifndef NATJOIN_DRIVER_FILE_H_
#define NATJOIN_DRIVER_FILE_H_

#include <memory>
#include <string>
#include <string_view>

#include "driver/input_file.h"
#include "driver/status.h"
#include "natjoin/large_allocator.h"

namespace natjoin {

// An output being written. Destroying it without a successful Commit()
// leaves an existing regular target as it was.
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

  // Reads the whole file at `path` into `contents`; `*size` is the number of
  // bytes read, which may be less than contents->size().
  virtual Status ReadFile(const std::string& path, LargeBuffer* contents,
                          size_t* size) = 0;

  // Reads the whole file at `path`, or maps it where it can. By default it
  // reads it with ReadFile().
  virtual Status OpenInput(const std::string& path,
                           std::unique_ptr<InputFile>* input);

  // Opens `path` for output. Nothing visible changes before Commit(), except
  // for outputs that are not regular files.
  virtual Status NewOutputFile(const std::string& path,
                               std::unique_ptr<OutputFile>* file) = 0;

  // The real file system. Never deleted.
  static FileSystem* Default();
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_FILE_H_
