// ScratchFileSystem: a small file system of a chosen kind, mounted at a
// directory while it lives, for tests that fill one up: a tmpfs, or an ext2,
// ext4 or btrfs image mounted through a loop device. Making one needs root,
// loop devices and the kind's mkfs; where the machine lacks any of them,
// mounted() is false and why_not() says what is missing.
// FillFileSystem() takes up the free space of a file system but for a given
// amount.

#ifndef NATJOIN_TESTS_SUPPORT_SCRATCH_FS_H_
#define NATJOIN_TESTS_SUPPORT_SCRATCH_FS_H_

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace natjoin::internal {

enum class FsKind { kTmpfs, kExt2, kExt4, kBtrfs };

inline const char* KindName(FsKind kind) {
  switch (kind) {
    case FsKind::kTmpfs:
      return "tmpfs";
    case FsKind::kExt2:
      return "ext2";
    case FsKind::kExt4:
      return "ext4";
    case FsKind::kBtrfs:
      return "btrfs";
  }
  return "?";
}

class ScratchFileSystem {
 public:
  // Mounts a new file system of `kind` and `size` bytes at `dir`, which it
  // creates; an image is kept beside `dir` as DIR.img. A btrfs image is made
  // with data and metadata in one pool (mkfs.btrfs --mixed), as for small
  // devices.
  ScratchFileSystem(FsKind kind, const std::filesystem::path& dir, size_t size)
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::geteuid() != 0) {
      why_not_ = "mounting needs root";
      return;
    }
    if (kind == FsKind::kTmpfs) {
      const std::string data = "size=" + std::to_string(size);
      mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) == 0;
      if (!mounted_) why_not_ = "cannot mount a tmpfs";
      return;
    }
    image_ = dir.string() + ".img";
    {
      const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        why_not_ = "cannot make an image file";
      }
      if (fd >= 0) ::close(fd);
    }
    if (!why_not_.empty()) return;
    std::vector<std::string> mkfs;
    switch (kind) {
      case FsKind::kExt2:
        mkfs = {"mkfs.ext2", "-q", "-F", "-m", "0"};
        break;
      case FsKind::kExt4:
        mkfs = {"mkfs.ext4", "-q", "-F", "-m", "0"};
        break;
      default:
        mkfs = {"mkfs.btrfs", "-q", "-f", "--mixed"};
        break;
    }
    mkfs.push_back(image_);
    const Outcome made = RunProgram(mkfs);
    if (made.status != 0) {
      why_not_ = mkfs[0] + " failed (" + FirstLine(made.err) + ")";
      return;
    }
    const Outcome mounted = RunProgram({"mount", "-o", "loop", image_, dir});
    mounted_ = mounted.status == 0;
    if (!mounted_) why_not_ = "cannot mount: " + FirstLine(mounted.err);
  }

  ScratchFileSystem(const ScratchFileSystem&) = delete;
  ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

  ~ScratchFileSystem() {
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
    if (!image_.empty()) ::unlink(image_.c_str());
  }

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  static std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
  }

  std::filesystem::path dir_;
  std::string image_;
  bool mounted_ = false;
  std::string why_not_;
};

// Writes the file `dir`/fill until the file system holding `dir` is full,
// except for `leave` bytes, which a second file holds meanwhile and gives
// back at the end. Returns false when the file cannot be written.
inline bool FillFileSystem(const std::filesystem::path& dir, size_t leave) {
  const std::filesystem::path reserve = dir / "reserve";
  if (leave > 0) {
    const int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string bytes(leave, 'r');
    const bool written = fd >= 0 &&
                         ::write(fd, bytes.data(), bytes.size()) ==
                             static_cast<ssize_t>(bytes.size()) &&
                         ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written) return false;
  }
  const int fd =
      ::open((dir / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  // Ever smaller pieces, until not even one byte fits.
  for (size_t piece = size_t{1} << 20; piece > 0; piece /= 16) {
    const std::string bytes(piece, 'f');
    while (::write(fd, bytes.data(), bytes.size()) > 0) {
    }
  }
  ::fsync(fd);
  ::syncfs(fd);
  ::close(fd);
  if (leave > 0) {
    ::unlink(reserve.c_str());
    // A copy-on-write file system frees the blocks when it commits.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
      ::syncfs(dir_fd);
      ::close(dir_fd);
    }
  }
  return true;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_SCRATCH_FS_H_
