#include "driver/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "driver/printable.h"

namespace natjoin {

namespace {

Status ErrnoError(const std::string& path, const char* what, int error) {
  return Status::Error(PrintablePath(path) + ": " + what + ": " +
                       std::strerror(error));
}

// "DIR: REASON", for the messages of a directory that refused a file.
std::string Refused(const std::string& dir, int error) {
  return PrintablePath(dir) + ": " + std::strerror(error);
}

Status CannotCreateIn(const std::string& path, const std::string& dir,
                      int error) {
  return Status::Error(PrintablePath(path) + ": cannot create a file in " +
                       Refused(dir, error));
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Descriptor gone(std::exchange(fd_, other.release()));
    return *this;
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, at `offset` when it is not negative and at
// the file position otherwise; returns 0 or the error.
int WriteFully(int fd, std::string_view bytes, off_t offset = -1) {
  while (!bytes.empty()) {
    const ssize_t n = offset < 0
                          ? ::write(fd, bytes.data(), bytes.size())
                          : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    if (offset >= 0) offset += n;
  }
  return 0;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  const int error = WriteFully(fd, bytes);
  return error == 0 ? Status::OK() : ErrnoError(path, "cannot write", error);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The temporary file of this process that has a name right now, for the
// handler of the signals that end the process. A run writes one output, so
// there is at most one.
volatile sig_atomic_t g_named_temp_dir = -1;
char g_named_temp[32];

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

extern "C" void RemoveNamedTempAndReraise(int signal_number) {
  const int dir = g_named_temp_dir;
  if (dir >= 0) ::unlinkat(dir, g_named_temp, 0);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// While it is armed, a signal that would end the process removes the named
// temporary file first. Signals that are ignored or handled elsewhere keep
// their disposition.
class TempNameGuard {
 public:
  TempNameGuard() = default;
  TempNameGuard(const TempNameGuard&) = delete;
  TempNameGuard& operator=(const TempNameGuard&) = delete;
  ~TempNameGuard() { Disarm(); }

  void Arm(int dir, const std::string& name) {
    g_named_temp_dir = -1;
    std::memcpy(g_named_temp, name.c_str(), name.size() + 1);
    // The handler must not see the directory before the whole name.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_named_temp_dir = dir;
    if (armed_) return;
    armed_ = true;
    struct sigaction action = {};
    action.sa_handler = RemoveNamedTempAndReraise;
    ::sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler == SIG_DFL) {
        ::sigaction(kEndingSignals[i], &action, nullptr);
      }
    }
  }

  void Disarm() {
    g_named_temp_dir = -1;
    if (!armed_) return;
    armed_ = false;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }

 private:
  bool armed_ = false;
  struct sigaction previous_[std::size(kEndingSignals)];
};

std::string RandomTempName() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device random;
  std::string name = ".natjoin-";
  for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof(kChars) - 1)];
  return name;
}

// A temporary file in a directory. It is created without a name where the
// file system supports that (O_TMPFILE) and gets one only to be renamed;
// otherwise it is created under a random name. A name it still has is
// removed when it is destroyed, or by the signal guard.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  // Creates the file in `dir`, which must stay open while this lives;
  // returns 0 or the error.
  int Create(int dir, mode_t mode) {
    dir_ = dir;
    // An unnamed file can only be given a name through /proc.
    if (::access("/proc/self/fd", X_OK) != 0) return CreateNamed(mode);
    fd_ = Descriptor(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd_.get() >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return errno;
    }
    return CreateNamed(mode);
  }

  int fd() const { return fd_.get(); }

  // Hands over the descriptor of a file that has no name.
  Descriptor TakeDescriptor() { return std::move(fd_); }

  // Gives an unnamed file a random name; returns 0 or the error.
  int GiveName() {
    if (!name_.empty()) return 0;
    const std::string source = DescriptorPath(fd_.get());
    return TakeRandomName([this, &source](const std::string& name) {
      return ::linkat(AT_FDCWD, source.c_str(), dir_, name.c_str(),
                      AT_SYMLINK_FOLLOW) == 0;
    });
  }

  // Renames the file, which must have a name, to `target`; returns 0 or the
  // error.
  int RenameTo(const std::string& target) {
    if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) {
      return errno;
    }
    name_.clear();
    guard_.Disarm();
    return 0;
  }

  // Removes the name of a file that will only be used through its
  // descriptor.
  void Unname() {
    if (name_.empty()) return;
    ::unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
    guard_.Disarm();
  }

 private:
  int CreateNamed(mode_t mode) {
    return TakeRandomName([this, mode](const std::string& name) {
      const int fd = ::openat(dir_, name.c_str(),
                              O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
      if (fd < 0) return false;
      fd_ = Descriptor(fd);
      return true;
    });
  }

  // Calls `make(name)` with fresh random names until one is not taken yet.
  // A signal that ends the process meanwhile removes the name, but never a
  // name that `make` found taken. Returns 0 or the error of `make`.
  template <typename Make>
  int TakeRandomName(Make make) {
    for (;;) {
      const std::string name = RandomTempName();
      guard_.Arm(dir_, name);
      if (make(name)) {
        name_ = name;
        return 0;
      }
      const int error = errno;
      guard_.Disarm();
      if (error != EEXIST) return error;
    }
  }

  int dir_ = -1;
  Descriptor fd_;
  std::string name_;
  TempNameGuard guard_;
};

// Writes straight to an output that is not replaced: a terminal, pipe,
// socket or device, or a file through a descriptor the process holds.
class DirectOutputFile final : public OutputFile {
 public:
  DirectOutputFile(std::string path, Descriptor fd, bool regular)
      : path_(std::move(path)), fd_(std::move(fd)), regular_(regular) {}

  Status Append(std::string_view bytes) override {
    return WriteAll(fd_.get(), bytes, path_);
  }

  Status Commit() override {
    if (regular_ && ::fsync(fd_.get()) != 0) {
      return ErrnoError(path_, "cannot write", errno);
    }
    if (::close(fd_.release()) != 0) {
      return ErrnoError(path_, "cannot write", errno);
    }
    return Status::OK();
  }

 private:
  std::string path_;
  Descriptor fd_;
  bool regular_;
};

// Overwrites the open file `target`, the output `path`, in place with the
// content of the complete file `complete`.
Status OverwriteWithComplete(const std::string& path, Descriptor target,
                             int complete);

// Writes to a temporary file in the target's directory and renames it over
// the target on Commit(), then flushes the directory so that the rename
// survives a crash. A target that the rename cannot replace, such as a file
// mounted over its name, is overwritten in place instead.
class ReplacingOutputFile final : public OutputFile {
 public:
  // `target` is the file replaced, or none for a new file.
  ReplacingOutputFile(std::string path, Descriptor target, Descriptor dir,
                      std::string name, std::unique_ptr<TempFile> temp)
      : path_(std::move(path)),
        target_(std::move(target)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        temp_(std::move(temp)) {}

  Status Append(std::string_view bytes) override {
    return WriteAll(temp_->fd(), bytes, path_);
  }

  Status Commit() override {
    int error = 0;
    if (::fsync(temp_->fd()) != 0) {
      error = errno;
    } else if ((error = temp_->GiveName()) == 0) {
      error = temp_->RenameTo(name_);
    }
    if ((error == EBUSY || error == EXDEV) && target_.get() >= 0) {
      temp_->Unname();
      return OverwriteWithComplete(path_, std::move(target_), temp_->fd());
    }
    if (error == 0 && ::fsync(dir_.get()) != 0) error = errno;
    if (error != 0) return ErrnoError(path_, "cannot write", error);
    temp_.reset();
    return Status::OK();
  }

 private:
  std::string path_;
  Descriptor target_;
  Descriptor dir_;
  std::string name_;
  std::unique_ptr<TempFile> temp_;  // destroyed before dir_ is closed
};

// The seam of SetInPlacePauseForTesting().
std::function<void()>& InPlacePause() {
  static auto* pause = new std::function<void()>;
  return *pause;
}

// True on a file system that writes every changed block to a new place
// (copy on write), by its statfs() type: overwriting a file there needs as
// much free space as it writes.
bool IsCopyOnWrite(const struct statfs& fs) {
  constexpr uint32_t kTypes[] = {
      0x9123683e,  // btrfs
      0xca451a4e,  // bcachefs
      0x2fc12fc1,  // ZFS
      0x3434,      // NILFS2
  };
  return std::ranges::find(kTypes, static_cast<uint32_t>(fs.f_type)) !=
         std::end(kTypes);
}

// True when the file size limit of the process (ulimit -f) forbids a file
// of `size` bytes.
bool BeyondFileSizeLimit(off_t size) {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         limit.rlim_cur != RLIM_INFINITY &&
         static_cast<rlim_t>(size) > limit.rlim_cur;
}

off_t RoundUp(off_t n, off_t block) { return (n + block - 1) / block * block; }

// True for the errors of an operation the file system does not offer.
bool Unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == ENOTTY ||
         error == EINVAL || error == EXDEV;
}

// Writes `length` zero bytes at `at` in `fd`; returns 0 or the error.
int WriteZeros(int fd, off_t at, off_t length) {
  const std::string zeros(
      static_cast<size_t>(std::min<off_t>(length, off_t{1} << 20)), '\0');
  while (length > 0) {
    const size_t n = static_cast<size_t>(
        std::min<off_t>(length, static_cast<off_t>(zeros.size())));
    const int error = WriteFully(fd, {zeros.data(), n}, at);
    if (error != 0) return error;
    at += static_cast<off_t>(n);
    length -= static_cast<off_t>(n);
  }
  return 0;
}

// Holds back, while it lives, every signal but those that report a fault of
// the process itself. Signals that arrive meanwhile are delivered when it
// ends, so that they still end the process, only later.
class SignalHold {
 public:
  SignalHold() {
    sigset_t held;
    ::sigfillset(&held);
    for (const int fault :
         {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) {
      ::sigdelset(&held, fault);
    }
    ::sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  ~SignalHold() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// Waits for a write lock on the whole file open as `fd`, which must be open
// for writing. The lock belongs to the open file description: it conflicts
// with the lock of any other open of the file, in this process or another,
// and ends when `fd` is closed. Returns 0 or the error.
int LockWholeFile(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Overwrites a regular file in place, as a shell redirection does, but only
// on Commit(): until then the bytes are staged in an unnamed file in the
// staging directory, so that a run that fails leaves the file as it was.
//
// Commit() locks the file against other runs, holds back signals until the
// file is whole, and makes sure of every block the new content needs before
// it overwrites the first byte of the old: a failure before that removes
// what it added and leaves the old content. Where blocks are overwritten in
// place, the space is reserved (fallocate) or, where the file system cannot
// reserve it, allocated by writing the part past the old end first and
// zeros into the holes. On a copy-on-write file system, where overwriting a
// block takes a new one, the new content is written to new blocks of the
// same file system first and then cloned over the old content, which takes
// no further data blocks.
class OverwritingOutputFile final : public OutputFile {
 public:
  OverwritingOutputFile(std::string path, Descriptor target,
                        std::string staging, Descriptor staged)
      : path_(std::move(path)),
        target_(std::move(target)),
        staging_(std::move(staging)),
        staged_(std::move(staged)) {}

  Status Append(std::string_view bytes) override {
    const off_t end = size_ + static_cast<off_t>(bytes.size());
    const int error = WriteFully(staged_.get(), bytes);
    if (error == 0) {
      size_ = end;
      return Status::OK();
    }
    // The file size limit holds for the output itself, wherever it is
    // staged.
    if (error == EFBIG && BeyondFileSizeLimit(end)) {
      return ErrnoError(path_, "cannot write", error);
    }
    return Status::Error(PrintablePath(path_) +
                         ": cannot write a temporary file in " +
                         Refused(staging_, error));
  }

  Status Commit() override {
    int error = LockWholeFile(target_.get());
    if (error == 0) {
      const SignalHold hold;
      error = Overwrite();
      if (error == 0 && ::close(target_.release()) != 0) error = errno;
    }
    if (error != 0) return ErrnoError(path_, "cannot write", error);
    return Status::OK();
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;

  // Puts the staged content in place of the old; returns 0 or the error.
  int Overwrite() {
    const int fd = target_.get();
    struct stat st;
    struct statfs fs;
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return errno;
    const off_t old_size = st.st_size;
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    int error = 0;
    if (size_ > 0 && IsCopyOnWrite(fs)) {
      bool cannot_clone = false;
      error = CloneOver(st, block, &cannot_clone);
      // Without a clone, the free space is the best sign that the
      // overwrite will find its new blocks.
      if (cannot_clone) {
        const uintmax_t free = uintmax_t{fs.f_bavail} * fs.f_frsize;
        error = free >= static_cast<uintmax_t>(RoundUp(size_, block))
                    ? CopyOver(old_size, block)
                    : ENOSPC;
      }
    } else if (size_ > 0) {
      error = CopyOver(old_size, block);
    }
    if (error == 0 && (::ftruncate(fd, size_) != 0 || ::fsync(fd) != 0)) {
      error = errno;
    }
    return error;
  }

  // Reserves the blocks that overwriting needs, then copies the staged
  // content over the old.
  int CopyOver(off_t old_size, off_t block) {
    off_t written_from = size_;
    const int error = Reserve(old_size, &written_from);
    if (error != 0) {
      CutBack(old_size, block);
      return error;
    }
    return CopyStaged(target_.get(), 0, written_from, 0, /*pause=*/true);
  }

  // Gives the file every block that overwriting its first size_ bytes
  // needs, without changing its content. Sets `*written_from` to where the
  // new content already stands in place, when it writes the part past the
  // old end.
  int Reserve(off_t old_size, off_t* written_from) {
    const int fd = target_.get();
    // A reservation also unshares blocks shared with a reflink copy (XFS).
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size_) == 0) return 0;
    if (!Unsupported(errno)) return errno;
    // The file system allocates blocks only as it writes them (ext2).
    int error = 0;
    if (size_ > old_size) {
      error = CopyStaged(fd, old_size, size_, old_size);
      *written_from = old_size;
    }
    if (error == 0) error = FillHoles(std::min(old_size, size_));
    // Some file systems allocate only when the data reaches the disk.
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    return error;
  }

  // Writes the staged content to a file on the same file system and clones
  // it over the old content. That file is a new one in the directory of the
  // output, which goes away whole when anything fails, or where the
  // directory refuses one, the output itself past its old end, cut away
  // again on failure. Sets `*cannot_clone`, leaving the file as it was,
  // where the file system or the file cannot clone.
  int CloneOver(const struct stat& st, off_t block, bool* cannot_clone) {
    const off_t old_size = st.st_size;
    const off_t length = RoundUp(size_, block);
    const Descriptor dir = DirectoryOnFileSystem(st.st_dev);
    TempFile temp;
    const int refused = dir.get() < 0 ? EACCES : temp.Create(dir.get(), 0600);
    if (refused == ENOSPC || refused == EDQUOT) return refused;
    const bool in_file = refused != 0;
    // A clone reads its source through a descriptor open for reading.
    Descriptor reopened;
    if (in_file) {
      reopened = Descriptor(
          ::open(DescriptorPath(target_.get()).c_str(), O_RDONLY | O_CLOEXEC));
    }
    const int source = in_file ? reopened.get() : temp.fd();
    const int written = in_file ? target_.get() : temp.fd();
    const off_t at = in_file ? RoundUp(std::max(old_size, size_), block) : 0;
    if (source < 0 || BeyondFileSizeLimit(at + length)) {
      *cannot_clone = true;
      return 0;
    }
    // Past the end of the output, a shortage shows before its size changes.
    int error =
        in_file && ::fallocate(written, FALLOC_FL_KEEP_SIZE, at, length) != 0 &&
                !Unsupported(errno)
            ? errno
            : 0;
    if (error == 0) error = CopyStaged(written, 0, size_, at);
    if (error == 0) error = WriteZeros(written, at + size_, length - size_);
    if (error == 0) {
      const struct file_clone_range range = {source, static_cast<uint64_t>(at),
                                             static_cast<uint64_t>(length), 0};
      if (::ioctl(target_.get(), FICLONERANGE, &range) != 0) {
        error = errno;
        *cannot_clone = Unsupported(error);
      }
    }
    if (error != 0) {
      if (in_file) CutBack(old_size, block);
      return *cannot_clone ? 0 : error;
    }
    Pause();
    return 0;
  }

  // The directory of the output, open, when it is on the file system
  // `device`; otherwise an empty descriptor.
  Descriptor DirectoryOnFileSystem(dev_t device) const {
    Descriptor dir(
        ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dir.get() >= 0 && ::fstat(dir.get(), &st) == 0 && st.st_dev == device) {
      return dir;
    }
    return Descriptor();
  }

  // Writes zeros into the holes of the file before `end`, so that
  // overwriting them needs no new block; the content stays the same.
  int FillHoles(off_t end) {
    const int fd = target_.get();
    for (off_t offset = 0; offset < end;) {
      const off_t hole = ::lseek(fd, offset, SEEK_HOLE);
      if (hole < 0) return errno == ENXIO || errno == EINVAL ? 0 : errno;
      if (hole >= end) return 0;
      off_t data = ::lseek(fd, hole, SEEK_DATA);
      if (data < 0 && errno != ENXIO) return errno;
      data = data < 0 ? end : std::min(data, end);
      const int error = WriteZeros(fd, hole, data - hole);
      if (error != 0) return error;
      offset = data;
    }
    return 0;
  }

  // Cuts the file back to `old_size` bytes after an attempt that may have
  // written past its end. The first cut ends on a block boundary and frees
  // the added blocks without rewriting one, so that the second, which may
  // rewrite the last block, finds room even on a full copy-on-write file
  // system.
  void CutBack(off_t old_size, off_t block) {
    const int fd = target_.get();
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > RoundUp(old_size, block)) {
      (void)::ftruncate(fd, RoundUp(old_size, block));
    }
    (void)::ftruncate(fd, old_size);
  }

  // Copies the staged bytes [begin, end) to `at` in the file open as `to`;
  // with `pause`, calls the test seam after the first piece.
  int CopyStaged(int to, off_t begin, off_t end, off_t at, bool pause = false) {
    LargeBuffer buffer(kPiece);
    for (off_t offset = begin; offset < end;) {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(kPiece, end - offset));
      const ssize_t n = ::pread(staged_.get(), buffer.data(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      const int error = WriteFully(to, {buffer.data(), static_cast<size_t>(n)},
                                   at + (offset - begin));
      if (error != 0) return error;
      offset += n;
      if (std::exchange(pause, false)) Pause();
    }
    return 0;
  }

  static void Pause() {
    if (InPlacePause()) InPlacePause()();
  }

  std::string path_;
  Descriptor target_;
  std::string staging_;
  Descriptor staged_;
  off_t size_ = 0;
};

// The descriptors this process has open; 0 to 2 when /proc is missing.
std::vector<int> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {0, 1, 2};
  std::vector<int> fds;
  while (const struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != ::dirfd(dir)) {
      fds.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  return fds;
}

// A descriptor other than `opened` through which this process already
// writes to the file `st` describes, or -1.
int HeldDescriptor(const struct stat& st, int opened) {
  for (const int fd : OpenDescriptors()) {
    struct stat held;
    if (fd == opened || ::fstat(fd, &held) != 0 || !SameFile(held, st)) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return fd;
  }
  return -1;
}

Status WriteThroughHeld(const std::string& path, int held,
                        const struct stat& st,
                        std::unique_ptr<OutputFile>* file) {
  Descriptor fd(::fcntl(held, F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return ErrnoError(path, "cannot write", errno);
  *file = std::make_unique<DirectOutputFile>(path, std::move(fd),
                                             S_ISREG(st.st_mode));
  return Status::OK();
}

// The names of the extended attributes of `fd`, or false.
bool ListAttributes(int fd, std::set<std::string>* names) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string list(static_cast<size_t>(size), '\0');
  size = ::flistxattr(fd, list.data(), list.size());
  if (size < 0) return false;
  for (size_t pos = 0; pos < static_cast<size_t>(size);) {
    const size_t end = list.find('\0', pos);
    names->insert(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return true;
}

bool CopyAttribute(int from, int to, const std::string& name) {
  const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
  if (size < 0) return false;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t n = ::fgetxattr(from, name.c_str(), value.data(), value.size());
  return n >= 0 && ::fsetxattr(to, name.c_str(), value.data(),
                               static_cast<size_t>(n), 0) == 0;
}

// Gives `to` exactly the extended attributes of `from`, ACLs included: those
// `from` has are copied, those only `to` has (such as a directory's default
// ACL) are removed. False when one cannot be read, set or removed.
bool CopyAttributes(int from, int to) {
  std::set<std::string> wanted;
  std::set<std::string> present;
  if (!ListAttributes(from, &wanted) || !ListAttributes(to, &present)) {
    return false;
  }
  for (const std::string& name : present) {
    if (!wanted.contains(name) && ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : wanted) {
    if (!CopyAttribute(from, to, name)) return false;
  }
  return true;
}

// The inode flags a replacement carries over: those chattr(1) sets on a
// regular file that it can still write, A c C d j m s S t u x. Immutable and
// append-only files cannot be opened for writing, so they are never replaced.
// The other flags tell how the file system stores the file (e, E, I, N, V) or
// apply to directories (D, F, P, T); a new file has its own.
constexpr int kCarriedFlags = FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOW_FL |
                              FS_NODUMP_FL | FS_JOURNAL_DATA_FL | FS_NOCOMP_FL |
                              FS_SECRM_FL | FS_SYNC_FL | FS_NOTAIL_FL |
                              FS_UNRM_FL | FS_DAX_FL;

// Reads the inode flags of `fd` into `*flags`, 0 on a file system that has
// none. False when they cannot be read.
bool GetFlags(int fd, int* flags) {
  *flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, flags) == 0 || errno == ENOTTY ||
         errno == EOPNOTSUPP;
}

// Gives `temp` the carried inode flags of `original` in place of those it
// got from its directory. False when they cannot be given.
bool CopyFlags(int original, int temp) {
  int wanted = 0;
  int flags = 0;
  if (!GetFlags(original, &wanted) || !GetFlags(temp, &flags)) return false;
  wanted = (flags & ~kCarriedFlags) | (wanted & kCarriedFlags);
  if (flags == wanted) return true;
  return ::ioctl(temp, FS_IOC_SETFLAGS, &wanted) == 0 &&
         GetFlags(temp, &flags) &&
         (flags & kCarriedFlags) == (wanted & kCarriedFlags);
}

// Makes `temp` look like the file `st` describes (open as `original`) to
// anyone who looks: owner and group, inode flags, extended attributes,
// permission bits. False when one of them cannot be given.
bool CopyIdentity(int original, const struct stat& st, int temp) {
  struct stat temp_st;
  if (::fstat(temp, &temp_st) != 0) return false;
  if ((temp_st.st_uid != st.st_uid || temp_st.st_gid != st.st_gid) &&
      ::fchown(temp, st.st_uid, st.st_gid) != 0) {
    return false;
  }
  return CopyFlags(original, temp) && CopyAttributes(original, temp) &&
         ::fchmod(temp, st.st_mode & 07777) == 0;
}

// True when the kernel tells that the open file `fd` is the root of a mount,
// as a file bind-mounted over its name is: a rename cannot replace it.
// Kernels that do not tell (before Linux 5.8) are found out by the rename.
bool IsMountRoot(int fd) {
  struct statx stx;
  return ::statx(fd, "", AT_EMPTY_PATH, 0, &stx) == 0 &&
         (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Finds the directory entry of the open regular file `fd`: its directory
// (opened, and its path) and its name there. `path` itself is tried first,
// then the name the kernel reports for the descriptor; each only counts when
// it names this very file. False when neither does, as for a deleted file.
bool FindDirectoryEntry(int fd, const struct stat& st, const std::string& path,
                        Descriptor* dir, std::string* dir_path,
                        std::string* name) {
  std::vector<std::string> candidates = {path};
  char buffer[PATH_MAX];
  const ssize_t n =
      ::readlink(DescriptorPath(fd).c_str(), buffer, sizeof(buffer));
  if (n > 0 && static_cast<size_t>(n) < sizeof(buffer)) {
    candidates.emplace_back(buffer, static_cast<size_t>(n));
  }
  for (const std::string& candidate : candidates) {
    Descriptor candidate_dir(::open(DirectoryOf(candidate).c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat entry;
    if (candidate_dir.get() >= 0 &&
        ::fstatat(candidate_dir.get(), BaseNameOf(candidate).c_str(), &entry,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(entry, st)) {
      *dir = std::move(candidate_dir);
      *dir_path = DirectoryOf(candidate);
      *name = BaseNameOf(candidate);
      return true;
    }
  }
  return false;
}

std::string StagingDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// Why the output's own directory took no replacement: the directory and the
// error, when it refused the temporary file.
struct Refusal {
  std::string dir;
  int error = 0;
};

Status OverwriteInPlace(const std::string& path, Descriptor target,
                        const Refusal& refusal,
                        std::unique_ptr<OutputFile>* file) {
  const std::string staging = StagingDirectory();
  Descriptor dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TempFile staged;
  const int error = dir.get() < 0 ? errno : staged.Create(dir.get(), 0600);
  if (error != 0) {
    if (refusal.error == 0) return CannotCreateIn(path, staging, error);
    return Status::Error(PrintablePath(path) + ": cannot create a file in " +
                         Refused(refusal.dir, refusal.error) + ", nor in " +
                         Refused(staging, error));
  }
  staged.Unname();
  *file = std::make_unique<OverwritingOutputFile>(
      path, std::move(target), staging, staged.TakeDescriptor());
  return Status::OK();
}

Status OverwriteWithComplete(const std::string& path, Descriptor target,
                             int complete) {
  std::unique_ptr<OutputFile> file;
  Status s = OverwriteInPlace(path, std::move(target), Refusal(), &file);
  LargeBuffer buffer(size_t{1} << 20);
  for (off_t offset = 0; s.ok();) {
    const ssize_t n = ::pread(complete, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(path, "cannot write", errno);
    if (n == 0) return file->Commit();
    s = file->Append({buffer.data(), static_cast<size_t>(n)});
    offset += n;
  }
  return s;
}

// Output to the existing regular file open as `fd`: replaced when the
// replacement keeps everything a user would notice, overwritten otherwise.
Status ReplaceOrOverwrite(const std::string& path, Descriptor fd,
                          const struct stat& st,
                          std::unique_ptr<OutputFile>* file) {
  Descriptor dir;
  std::string dir_path;
  std::string name;
  Refusal refusal;
  if (st.st_nlink == 1 && !IsMountRoot(fd.get()) &&
      FindDirectoryEntry(fd.get(), st, path, &dir, &dir_path, &name)) {
    auto temp = std::make_unique<TempFile>();
    refusal.error = temp->Create(dir.get(), 0600);
    if (refusal.error != 0) {
      refusal.dir = dir_path;
    } else if (CopyIdentity(fd.get(), st, temp->fd())) {
      *file = std::make_unique<ReplacingOutputFile>(
          path, std::move(fd), std::move(dir), std::move(name),
          std::move(temp));
      return Status::OK();
    }
  }
  return OverwriteInPlace(path, std::move(fd), refusal, file);
}

// Follows symbolic links from `path` to the name they finally give, which
// does not exist yet. Returns false when the links loop or cannot be read.
bool ResolveLinks(std::string path, std::string* target) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = std::move(path);
      return true;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return false;
    std::string link(buf, static_cast<size_t>(n));
    if (link[0] != '/') link.insert(0, DirectoryOf(path) + "/");
    path = std::move(link);
  }
  errno = ELOOP;
  return false;
}

// True when `dir` is the directory of this process's descriptors, where a
// missing name is a descriptor that is not open.
bool IsDescriptorDirectory(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return false;
  for (const char* fds : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat fds_st;
    if (::stat(fds, &fds_st) == 0 && SameFile(st, fds_st)) return true;
  }
  return false;
}

// Output to a path that names no file yet: a new file appears there on
// Commit().
Status CreateNew(const std::string& path, std::unique_ptr<OutputFile>* file) {
  std::string target;
  if (!ResolveLinks(path, &target)) {
    return ErrnoError(path, "cannot write", errno);
  }
  const std::string dir_path = DirectoryOf(target);
  Descriptor dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return ErrnoError(path, "cannot write", errno);
  if (IsDescriptorDirectory(dir.get())) {
    return ErrnoError(path, "cannot write", EBADF);
  }
  auto temp = std::make_unique<TempFile>();
  const int error = temp->Create(dir.get(), 0666);
  if (error != 0) return CannotCreateIn(path, dir_path, error);
  *file = std::make_unique<ReplacingOutputFile>(
      path, Descriptor(), std::move(dir), BaseNameOf(target), std::move(temp));
  return Status::OK();
}

// Reads everything left to read from `fd`, the file `path`, into
// `contents`; `*size` is the number of bytes read.
Status ReadDescriptor(const std::string& path, int fd, LargeBuffer* contents,
                      size_t* size) {
  struct stat st;
  size_t capacity = 1 << 16;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  LargeBuffer buffer(capacity);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      LargeBuffer bigger(buffer.size() * 2);
      std::memcpy(bigger.data(), buffer.data(), used);
      buffer = std::move(bigger);
    }
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(path, "cannot read", errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *contents = std::move(buffer);
  *size = used;
  return Status::OK();
}

class PosixFileSystem final : public FileSystem {
 public:
  // Maps a regular file, unless this process also holds it open for
  // writing: the output may then be written into it while it is read, so
  // it is read into memory instead. Anything else is read from the one
  // descriptor opened, so that a FIFO is never opened twice.
  Status OpenInput(const std::string& path,
                   std::unique_ptr<InputFile>* input) override {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError(path, "cannot open", errno);
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        HeldDescriptor(st, fd.get()) < 0) {
      Status s = InputFile::Map(path, fd.get(), input);
      if (!s.ok() || *input != nullptr) return s;
    }
    LargeBuffer contents;
    size_t size = 0;
    Status s = ReadDescriptor(path, fd.get(), &contents, &size);
    if (!s.ok()) return s;
    *input = InputFile::FromBuffer(std::move(contents), size);
    return Status::OK();
  }

  Status ReadFile(const std::string& path, LargeBuffer* contents,
                  size_t* size) override {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError(path, "cannot open", errno);
    return ReadDescriptor(path, fd.get(), contents, size);
  }

  Status NewOutputFile(const std::string& path,
                       std::unique_ptr<OutputFile>* file) override {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0) {
      const int error = errno;
      if (error == ENOENT) return CreateNew(path, file);
      // A socket cannot be opened by name, but one the process holds can
      // still be written.
      if (error == ENXIO && ::stat(path.c_str(), &st) == 0) {
        const int held = HeldDescriptor(st, -1);
        if (held >= 0) return WriteThroughHeld(path, held, st, file);
      }
      return ErrnoError(path, "cannot write", error);
    }
    if (::fstat(fd.get(), &st) != 0) {
      return ErrnoError(path, "cannot write", errno);
    }
    const int held = HeldDescriptor(st, fd.get());
    if (held >= 0) return WriteThroughHeld(path, held, st, file);
    if (!S_ISREG(st.st_mode)) {
      *file = std::make_unique<DirectOutputFile>(path, std::move(fd), false);
      return Status::OK();
    }
    return ReplaceOrOverwrite(path, std::move(fd), st, file);
  }
};

}  // namespace

Status FileSystem::OpenInput(const std::string& path,
                             std::unique_ptr<InputFile>* input) {
  LargeBuffer contents;
  size_t size = 0;
  Status s = ReadFile(path, &contents, &size);
  if (s.ok()) *input = InputFile::FromBuffer(std::move(contents), size);
  return s;
}

FileSystem* FileSystem::Default() {
  static PosixFileSystem* fs = new PosixFileSystem;
  return fs;
}

void SetInPlacePauseForTesting(std::function<void()> pause) {
  InPlacePause() = std::move(pause);
}

}  // namespace natjoin
