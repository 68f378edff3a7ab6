#include "output/in_place_output.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <utility>

#include "os/file_errors.h"
#include "os/temp_file.h"
#include "util/large_allocator.h"
#include "util/printable.h"

namespace natjoin::internal {

namespace {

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
    return CannotWriteTempIn(path_, staging_, error);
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

}  // namespace

Status OverwriteInPlace(const std::string& path, Descriptor target,
                        const Refusal& refusal,
                        std::unique_ptr<OutputFile>* file) {
  const std::string staging = TemporaryDirectory();
  Descriptor staged;
  const int error = NewUnnamedFile(staging, &staged);
  if (error != 0) {
    if (refusal.error == 0 || IsDescriptorLimit(error)) {
      return CannotCreateIn(path, staging, error);
    }
    if (IsDescriptorLimit(refusal.error)) {
      return CannotCreateIn(path, refusal.dir, refusal.error);
    }
    return Status::Error(PrintablePath(path) + ": cannot create a file in " +
                         Refused(refusal.dir, refusal.error) + ", nor in " +
                         Refused(staging, error));
  }
  *file = std::make_unique<OverwritingOutputFile>(path, std::move(target),
                                                  staging, std::move(staged));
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

void SetInPlacePauseForTesting(std::function<void()> pause) {
  InPlacePause() = std::move(pause);
}

}  // namespace natjoin::internal
