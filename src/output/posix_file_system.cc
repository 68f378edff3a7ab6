// FileSystem::Default(): the POSIX file system. It opens the input, and
// chooses for each output path the kind of output that file.h describes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "os/descriptor.h"
#include "os/file_errors.h"
#include "os/file_identity.h"
#include "os/memory_budget.h"
#include "os/temp_file.h"
#include "output/direct_output.h"
#include "output/file.h"
#include "output/held_descriptors.h"
#include "output/in_place_output.h"
#include "output/replacing_output.h"
#include "util/large_allocator.h"

namespace natjoin::internal {

namespace {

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
      *file = NewReplacingOutput(path, std::move(fd), std::move(dir),
                                 std::move(name), std::move(temp));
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
  *file = NewReplacingOutput(path, Descriptor(), std::move(dir),
                             BaseNameOf(target), std::move(temp));
  return Status::OK();
}

// Reads from `fd`, the file `path`, into `contents` until its end or until
// more than `limit` bytes are read, holding no more than one byte beyond
// `limit` whatever the file's size; `*size` is the number of bytes read,
// `*ended` whether the end was reached.
Status ReadDescriptor(const std::string& path, int fd, uint64_t limit,
                      LargeBuffer* contents, size_t* size, bool* ended) {
  const size_t most =
      static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX - 1) + 1);
  struct stat st;
  size_t capacity = 1 << 16;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  LargeBuffer buffer(std::min(capacity, most));
  size_t used = 0;
  *ended = false;
  while (used < most) {
    if (used == buffer.size()) {
      LargeBuffer bigger(std::min(buffer.size() * 2, most));
      std::memcpy(bigger.data(), buffer.data(), used);
      buffer = std::move(bigger);
    }
    int error = 0;
    const size_t n =
        ReadSome(fd, buffer.data() + used, buffer.size() - used, &error);
    if (error != 0) return ErrnoError(path, "cannot read", error);
    if (n == 0) {
      *ended = true;
      break;
    }
    used += n;
  }
  *contents = std::move(buffer);
  *size = used;
  return Status::OK();
}

// Copies `head`, then the rest of `fd`, the file `path`, into an unnamed
// file in the temporary directory, and opens that file as the input, mapped
// when it takes at most `mapped_most` bytes, else read in pieces. An input that
// never ends fills the temporary directory, and ends as a full one does.
Status SpoolInput(const std::string& path, int fd, std::string_view head,
                  uint64_t mapped_most, std::unique_ptr<InputFile>* input) {
  const std::string dir = TemporaryDirectory();
  const auto failed = [&](int error) {
    return CannotWriteTempIn(path, dir, error);
  };
  Descriptor spool;
  int error = NewUnnamedFile(dir, &spool);
  if (error != 0) return failed(error);
  if ((error = WriteFully(spool.get(), head)) != 0) return failed(error);
  LargeBuffer buffer(size_t{1} << 20);
  for (;;) {
    const size_t n = ReadSome(fd, buffer.data(), buffer.size(), &error);
    if (error != 0) return ErrnoError(path, "cannot read", error);
    if (n == 0) break;
    error = WriteFully(spool.get(), std::string_view(buffer.data(), n));
    if (error != 0) return failed(error);
  }
  Status s = InputFile::OpenRegular(path, spool.get(), mapped_most, input);
  if (s.ok() && *input == nullptr) throw std::bad_alloc();
  return s;
}

class PosixFileSystem final : public FileSystem {
 public:
  // Maps a regular file, or reads it in pieces when the address space has
  // no room for it, unless this process also holds it open for writing: the
  // output may then be written into it while it is read, so it is read into
  // memory instead. Anything else is read from the one descriptor opened,
  // so that a FIFO is never opened twice.
  Status OpenInput(const std::string& path,
                   std::unique_ptr<InputFile>* input) override {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError(path, "cannot open", errno);
    const MemoryPlan plan = CurrentMemoryPlan();
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        HeldDescriptor(st, fd.get()) < 0) {
      Status s =
          InputFile::OpenRegular(path, fd.get(), plan.mapped_input, input);
      if (!s.ok() || *input != nullptr) return s;
    }
    // An input larger than its share of the memory goes to a file, whose
    // pages the system may drop and read again, as it does a mapped one's.
    LargeBuffer contents;
    size_t size = 0;
    bool ended = false;
    Status s = ReadDescriptor(path, fd.get(), plan.input_in_memory, &contents,
                              &size, &ended);
    if (!s.ok()) return s;
    if (!ended) {
      return SpoolInput(path, fd.get(), std::string_view(contents.data(), size),
                        plan.mapped_input, input);
    }
    *input = InputFile::FromBuffer(std::move(contents), size);
    return Status::OK();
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
      *file = NewDirectOutput(path, std::move(fd), false);
      return Status::OK();
    }
    return ReplaceOrOverwrite(path, std::move(fd), st, file);
  }
};

}  // namespace

FileSystem* FileSystem::Default() {
  // Made in static storage, never destroyed: getting it allocates nothing,
  // so that a process short of memory reaches the boundary that says so.
  alignas(
      PosixFileSystem) static unsigned char storage[sizeof(PosixFileSystem)];
  static PosixFileSystem* fs = new (storage) PosixFileSystem;
  return fs;
}

}  // namespace natjoin::internal
