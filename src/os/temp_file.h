// TempFile is a temporary file in a directory. It is created without a name
// where the file system supports that (O_TMPFILE) and gets one only to be
// renamed; otherwise it is created under a random name. It owns its
// descriptor and, while it has one, its name: the name is removed when the
// TempFile is destroyed, or, should SIGINT, SIGTERM, SIGHUP or SIGXFSZ end
// the process first, by the handler it arms for them (unless they are
// ignored or handled elsewhere).
//
// The directory descriptor passed to Create() must stay open while the
// TempFile lives. A run writes one output, so at most one TempFile of the
// process has a name at a time. Not thread-safe.

#ifndef NATJOIN_OS_TEMP_FILE_H_
#define NATJOIN_OS_TEMP_FILE_H_

#include <sys/types.h>

#include <string>

#include "os/descriptor.h"
#include "os/signal_guard.h"

namespace natjoin::internal {

// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::string TemporaryDirectory();

// Creates a file without a name in the open directory `dir` (see TempFile:
// under a name removed at once where the file system refuses unnamed
// files) and stores its descriptor in `*file`; returns 0 or the error.
int NewUnnamedFileIn(int dir, Descriptor* file);

// The same in the directory `dir_path`, opened for the call.
int NewUnnamedFile(const std::string& dir_path, Descriptor* file);

class TempFile {
 public:
  TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates the file in `dir`, which must stay open while this lives;
  // returns 0 or the error.
  int Create(int dir, mode_t mode);

  int fd() const { return fd_.get(); }

  // Hands over the descriptor of a file that has no name.
  Descriptor TakeDescriptor() { return std::move(fd_); }

  // Gives an unnamed file a random name; returns 0 or the error.
  int GiveName();

  // Renames the file, which must have a name, to `target`; returns 0 or the
  // error.
  int RenameTo(const std::string& target);

  // Removes the name of a file that will only be used through its
  // descriptor.
  void Unname();

 private:
  int CreateNamed(mode_t mode);

  // Calls `make(name)` with fresh random names until one is not taken yet.
  // A signal that ends the process meanwhile removes the name, but never a
  // name that `make` found taken. Returns 0 or the error of `make`.
  template <typename Make>
  int TakeRandomName(Make make);

  // Tells the signal handler that `name` in `dir` is to be removed, and
  // arms the handler.
  void GuardName(int dir, const std::string& name);
  // Tells the handler that no name is to be removed, and disarms it.
  void Unguard();

  int dir_ = -1;
  Descriptor fd_;
  std::string name_;
  SignalGuard guard_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_OS_TEMP_FILE_H_
