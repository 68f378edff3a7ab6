#include "driver/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace natjoin {

namespace {

Status ErrnoError(const std::string& path, const char* what, int error) {
  return Status::Error(path + ": " + what + ": " + std::strerror(error));
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(path, "cannot write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

// Writes straight to a file that is not regular: a terminal, pipe or device.
class DirectOutputFile final : public OutputFile {
 public:
  DirectOutputFile(std::string path, int fd)
      : path_(std::move(path)), fd_(fd) {}

  Status Append(std::string_view bytes) override {
    return WriteAll(fd_.get(), bytes, path_);
  }

  Status Commit() override {
    if (::close(fd_.release()) != 0) {
      return ErrnoError(path_, "cannot write", errno);
    }
    return Status::OK();
  }

 private:
  std::string path_;
  Descriptor fd_;
};

// Writes to a temporary file beside the target and renames it over the
// target on Commit(). Without a Commit() the temporary file is removed.
class ReplacingOutputFile final : public OutputFile {
 public:
  ReplacingOutputFile(std::string path, std::string target,
                      std::string temp_path, int fd)
      : path_(std::move(path)),
        target_(std::move(target)),
        temp_path_(std::move(temp_path)),
        fd_(fd) {}

  ~ReplacingOutputFile() override {
    if (!committed_) ::unlink(temp_path_.c_str());
  }

  Status Append(std::string_view bytes) override {
    return WriteAll(fd_.get(), bytes, path_);
  }

  Status Commit() override {
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) {
      return ErrnoError(path_, "cannot write", errno);
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
      return ErrnoError(path_, "cannot write", errno);
    }
    committed_ = true;
    return Status::OK();
  }

 private:
  std::string path_;
  std::string target_;
  std::string temp_path_;
  Descriptor fd_;
  bool committed_ = false;
};

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Returns the descriptor number that `path` names when it is one of the
// names of an inherited descriptor (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N), or -1. Such an output is written through the descriptor
// the process already holds, at its current offset, as a shell redirection
// expects.
int InheritedDescriptor(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string_view p(prefix);
    if (!path.starts_with(p) || path.size() == p.size() ||
        path.size() > p.size() + 9) {
      continue;
    }
    int fd = 0;
    for (char c : std::string_view(path).substr(p.size())) {
      if (c < '0' || c > '9') return -1;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return -1;
}

// Follows symbolic links from `path` to the file they finally name, which
// need not exist. Returns false when the links loop or cannot be read.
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

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

class PosixFileSystem final : public FileSystem {
 public:
  Status OpenInput(const std::string& path,
                   std::unique_ptr<InputFile>* input) override {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError(path, "cannot open", errno);
    Status s = InputFile::Map(path, fd.get(), input);
    if (!s.ok() || *input != nullptr) return s;
    return FileSystem::OpenInput(path, input);
  }

  Status ReadFile(const std::string& path, LargeBuffer* contents,
                  size_t* size) override {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError(path, "cannot open", errno);
    struct stat st;
    size_t capacity = 1 << 16;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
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
      const ssize_t n =
          ::read(fd.get(), buffer.data() + used, buffer.size() - used);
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

  Status NewOutputFile(const std::string& path,
                       std::unique_ptr<OutputFile>* file) override {
    const int inherited = InheritedDescriptor(path);
    if (inherited >= 0) {
      const int fd = ::fcntl(inherited, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return ErrnoError(path, "cannot write", errno);
      *file = std::make_unique<DirectOutputFile>(path, fd);
      return Status::OK();
    }
    std::string target;
    if (!ResolveLinks(path, &target)) {
      return ErrnoError(path, "cannot write", errno);
    }
    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      return ErrnoError(path, "cannot write", EISDIR);
    }
    if (exists && !S_ISREG(st.st_mode)) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return ErrnoError(path, "cannot write", errno);
      *file = std::make_unique<DirectOutputFile>(path, fd);
      return Status::OK();
    }
    if (exists) {
      // Replacing would succeed even where writing is denied; refuse alike.
      Descriptor probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
      if (probe.get() < 0) return ErrnoError(path, "cannot write", errno);
    }
    std::string temp_path = DirectoryOf(target) + "/.natjoin-XXXXXX";
    const int fd = ::mkstemp(temp_path.data());
    if (fd < 0) return ErrnoError(path, "cannot write", errno);
    auto out =
        std::make_unique<ReplacingOutputFile>(path, target, temp_path, fd);
    const mode_t mode = exists ? (st.st_mode & 07777) : NewFileMode();
    if (::fchmod(fd, mode) != 0) return ErrnoError(path, "cannot write", errno);
    *file = std::move(out);
    return Status::OK();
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

}  // namespace natjoin
