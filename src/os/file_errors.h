// The messages of the driver's file operations, in the form
// "PATH: what: REASON", with the path made printable and REASON the text of
// an errno value. Stateless.

#ifndef NATJOIN_OS_FILE_ERRORS_H_
#define NATJOIN_OS_FILE_ERRORS_H_

#include <string>
#include <string_view>

#include "util/status.h"

namespace natjoin::internal {

// "PATH: WHAT: REASON".
Status ErrnoError(const std::string& path, const char* what, int error);

// "DIR: REASON", for the messages of a directory that refused a file.
std::string Refused(const std::string& dir, int error);

// True when `error` says that no descriptor was left for a file: the
// process (EMFILE, ulimit -n) or the system (ENFILE) has too many open.
bool IsDescriptorLimit(int error);

// "PATH: cannot create a file in DIR: REASON"; where no descriptor was left,
// "too many open files" (or "too many open files in the system"), which
// does not blame DIR.
Status CannotCreateIn(const std::string& path, const std::string& dir,
                      int error);

// "PATH: cannot write a temporary file in DIR: REASON"; where no descriptor
// was left, the message of CannotCreateIn() for that.
Status CannotWriteTempIn(const std::string& path, const std::string& dir,
                         int error);

// "PATH: cannot read a temporary file in DIR: REASON".
Status CannotReadTempIn(const std::string& path, const std::string& dir,
                        int error);

// Writes all of `bytes` to `fd` at its file position; a failure is
// "PATH: cannot write: REASON".
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

}  // namespace natjoin::internal

#endif  // NATJOIN_OS_FILE_ERRORS_H_
