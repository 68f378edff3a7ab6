/*
 * Turns errno values into the messages a user sees. The functions that name a directory build on
 * Refused() through RefusedIn(), but creating and writing first check for a descriptor shortage,
 * which is not the directory's doing.
 */
#include "os/file_errors.h"

#include <cerrno>
#include <cstring>

#include "os/descriptor.h"
#include "util/printable.h"

namespace natjoin::internal {

Status ErrnoError(const std::string& path, const char* what, int error) {
  return Status::Error(PrintablePath(path) + ": " + what + ": " +
                       std::strerror(error));
}

std::string Refused(const std::string& dir, int error) {
  return PrintablePath(dir) + ": " + std::strerror(error);
}

bool IsDescriptorLimit(int error) { return error == EMFILE || error == ENFILE; }

namespace {

// Call this only when IsDescriptorLimit() holds: any error other than EMFILE gets the system-wide
// message.
Status DescriptorLimit(int error) {
  return Status::Error(error == EMFILE ? "too many open files"
                                       : "too many open files in the system");
}

// "PATH: WHAT in DIR: REASON".
Status RefusedIn(const std::string& path, const char* what,
                 const std::string& dir, int error) {
  // For path "out", directory "/tmp" and EACCES, CannotCreateIn() gives "out: cannot create a file
  // in /tmp: Permission denied".
  return Status::Error(PrintablePath(path) + ": " + what + " in " +
                       Refused(dir, error));
}

}  // namespace

Status CannotCreateIn(const std::string& path, const std::string& dir,
                      int error) {
  if (IsDescriptorLimit(error)) return DescriptorLimit(error);
  return RefusedIn(path, "cannot create a file", dir, error);
}

Status CannotWriteTempIn(const std::string& path, const std::string& dir,
                         int error) {
  if (IsDescriptorLimit(error)) return DescriptorLimit(error);
  return RefusedIn(path, "cannot write a temporary file", dir, error);
}

Status CannotReadTempIn(const std::string& path, const std::string& dir,
                        int error) {
  return RefusedIn(path, "cannot read a temporary file", dir, error);
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  // WriteFully() already retries interrupted and short writes, so an error here is final; bytes
  // written before it stay in the file.
  const int error = WriteFully(fd, bytes);
  return error == 0 ? Status::OK() : ErrnoError(path, "cannot write", error);
}

}  // namespace natjoin::internal
