/*
 * Makes temporary files without a name where the system allows it, else under a random one. A name
 * is kept twice: in the object, for the destructor, and in a process-wide buffer, for the signal
 * handler. The buffer is filled before a name is made and disowned once the name is gone or has
 * become the target.
 */
#include "os/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

namespace natjoin::internal {

namespace {

// The temporary file of this process that has a name right now, for the
// handler of the signals that end the process. A run writes one output, so
// there is at most one.
volatile sig_atomic_t g_named_temp_dir = -1;
// A plain array, since a handler cannot safely use a std::string another call may be changing. A
// name takes 18 bytes: 9 of prefix, 8 random and the null.
char g_named_temp[32];

extern "C" void RemoveNamedTempAndReraise(int signal_number, siginfo_t*,
                                          void*) {
  const int dir = g_named_temp_dir;
  if (dir >= 0) ::unlinkat(dir, g_named_temp, 0);
  EndBySignal(signal_number);
}

std::string RandomTempName() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device random;
  std::string name = ".natjoin-";
  // sizeof counts the terminating null, so one is taken off to keep it out of names.
  for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof(kChars) - 1)];
  return name;
}

}  // namespace

std::string TemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

int NewUnnamedFileIn(int dir, Descriptor* file) {
  TempFile temp;
  const int error = temp.Create(dir, 0600);
  if (error != 0) return error;
  temp.Unname();
  *file = temp.TakeDescriptor();
  return 0;
}

int NewUnnamedFile(const std::string& dir_path, Descriptor* file) {
  const Descriptor dir(
      ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return NewUnnamedFileIn(dir.get(), file);
}

TempFile::TempFile()
    : guard_({SIGINT, SIGTERM, SIGHUP, SIGXFSZ}, RemoveNamedTempAndReraise, 0,
             SignalGuard::Scope::kDefaultOnly) {}

TempFile::~TempFile() {
  if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  Unguard();
}

int TempFile::Create(int dir, mode_t mode) {
  dir_ = dir;
  // An unnamed file can only be given a name through /proc.
  if (::access("/proc/self/fd", X_OK) != 0) return CreateNamed(mode);
  fd_ = Descriptor(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd_.get() >= 0) return 0;
  // These errors can mean that O_TMPFILE is not supported, so a named file is tried; any other is
  // returned.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }
  return CreateNamed(mode);
}

int TempFile::GiveName() {
  if (!name_.empty()) return 0;
  const std::string source = DescriptorPath(fd_.get());
  return TakeRandomName([this, &source](const std::string& name) {
    // AT_SYMLINK_FOLLOW links the open file itself and not the symbolic link in /proc.
    return ::linkat(AT_FDCWD, source.c_str(), dir_, name.c_str(),
                    AT_SYMLINK_FOLLOW) == 0;
  });
}

int TempFile::RenameTo(const std::string& target) {
  if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) {
    return errno;
  }
  // With the name cleared, the destructor has nothing to unlink and the renamed file stays.
  name_.clear();
  Unguard();
  return 0;
}

void TempFile::Unname() {
  if (name_.empty()) return;
  ::unlinkat(dir_, name_.c_str(), 0);
  name_.clear();
  Unguard();
}

int TempFile::CreateNamed(mode_t mode) {
  return TakeRandomName([this, mode](const std::string& name) {
    const int fd = ::openat(dir_, name.c_str(),
                            O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return false;
    fd_ = Descriptor(fd);
    return true;
  });
}

template <typename Make>
int TempFile::TakeRandomName(Make make) {
  for (;;) {
    const std::string name = RandomTempName();
    // Guarded before it exists, so that a signal just after the file appears still finds the name
    // to remove.
    GuardName(dir_, name);
    if (make(name)) {
      name_ = name;
      return 0;
    }
    // Saved first, as the calls in Unguard() may change errno.
    const int error = errno;
    Unguard();
    if (error != EEXIST) return error;
  }
}

void TempFile::GuardName(int dir, const std::string& name) {
  g_named_temp_dir = -1;
  std::memcpy(g_named_temp, name.c_str(), name.size() + 1);
  // The handler must not see the directory before the whole name.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_named_temp_dir = dir;
  guard_.Arm();
}

void TempFile::Unguard() {
  g_named_temp_dir = -1;
  guard_.Disarm();
}

}  // namespace natjoin::internal
