// The real file system, FileSystem::Default(), under failing reads and
// writes: each failure is an error Status with the exact message, an existing
// output file keeps every byte until a successful Commit(), and no temporary
// file ".natjoin-*" is left behind. Each test works in a fresh temporary
// directory.

#include "output/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output/writeback.h"
#include "support/file_bytes.h"
#include "support/run_binary.h"
#include "support/scoped_state.h"
#include "support/scratch_fs.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrevious = "previous output\n";
constexpr std::string_view kNew = "new output\n";

bool RunningAsRoot() { return ::geteuid() == 0; }

// What a user notices of a file besides its content: everything stat shows
// but the inode, and every extended attribute.
struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  std::map<std::string, std::string> attributes;

  bool operator==(const FileIdentity&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileIdentity& id) {
  os << "uid " << id.uid << " gid " << id.gid << " mode " << std::oct << id.mode
     << std::dec << " links " << id.links;
  for (const auto& [name, value] : id.attributes) {
    os << " " << name << "(" << value.size() << " bytes)";
  }
  return os;
}

FileIdentity IdentityOf(const fs::path& path) {
  FileIdentity id;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return id;
  id.uid = st.st_uid;
  id.gid = st.st_gid;
  id.mode = st.st_mode & 07777;
  id.links = st.st_nlink;
  std::string names(65536, '\0');
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  for (size_t pos = 0; size > 0 && pos < static_cast<size_t>(size);) {
    const std::string name = names.c_str() + pos;
    std::string value(65536, '\0');
    const ssize_t n =
        ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<size_t>(n));
    id.attributes[name] = value;
    pos += name.size() + 1;
  }
  return id;
}

ino_t InodeOf(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The system.posix_acl_access value that lets user `uid` read and write
// beside the owner (rw), the group (r), the mask (rw) and others (r).
std::string AclLettingUserWrite(uid_t uid) {
  std::string acl;
  const auto put = [&acl](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>(value >> (8 * i));
  };
  const auto entry = [&put](uint16_t tag, uint16_t perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  constexpr uint32_t kNoId = 0xffffffff;
  put(2, 4);              // version
  entry(0x01, 6, kNoId);  // owner
  entry(0x02, 6, uid);    // the named user
  entry(0x04, 4, kNoId);  // owning group
  entry(0x10, 6, kNoId);  // mask
  entry(0x20, 4, kNoId);  // others
  return acl;
}

bool SetAttribute(const fs::path& path, const char* name,
                  const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The inode flags of the file at `path` (chattr's letters); -1 when they
// cannot be read.
int FlagsOf(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return flags;
}

// Adds `flags` to the inode flags of the file at `path`; false when this
// file system or process cannot.
bool AddFlags(const fs::path& path, int flags) {
  int wanted = FlagsOf(path);
  if (wanted < 0) return false;
  wanted |= flags;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool added = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0;
  if (fd >= 0) ::close(fd);
  return added;
}

// A mount for one test, undone when the object goes. error() is empty when
// the mount was made, and otherwise tells why this machine refused it.
class ScopedMount {
 public:
  // Calls mount(2): a file system of `type`, or with MS_BIND the file or
  // directory `source`.
  ScopedMount(const std::string& source, const fs::path& target,
              const char* type, unsigned long flags) {
    if (::mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0) {
      target_ = target;
    } else {
      error_ = std::strerror(errno);
    }
  }

  // Mounts the file system image `image` through a loop device.
  ScopedMount(const fs::path& image, const fs::path& target) {
    const Outcome mount =
        RunProgram({"mount", "-o", "loop", image.string(), target.string()});
    if (mount.status == 0) {
      target_ = target;
    } else {
      error_ = "mount -o loop: " + mount.err;
    }
  }

  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }

  const std::string& error() const { return error_; }

 private:
  fs::path target_;
  std::string error_;
};

// Opens `path` on `fs`, appends `bytes` and commits; the first error is
// returned.
Status WriteAndCommit(FileSystem* fs, const std::string& path,
                      std::string_view bytes) {
  std::unique_ptr<OutputFile> file;
  Status s = fs->NewOutputFile(path, &file);
  if (s.ok()) s = file->Append(bytes);
  if (s.ok()) s = file->Commit();
  return s;
}

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory";
  }

  std::string PathOf(const std::string& name) const {
    return (dir_ / name).string();
  }

  // Reads the input `path` as a run does.
  Status Read(const std::string& path, std::string* contents) {
    std::unique_ptr<InputFile> input;
    Status s = fs_->OpenInput(path, &input);
    if (s.ok()) contents->assign(input->bytes());
    return s;
  }

  FileSystem* fs_ = FileSystem::Default();
  const TempDir temp_{"natjoin-file-"};
  const fs::path dir_ = temp_.path();
};

// Both ways of reading a regular file: mapped, and read into memory when
// this process also holds it open for writing.
TEST_F(FileTest, OpenInputReturnsEveryByte) {
  const std::string cases[] = {
      "",
      "x",
      std::string("a\0b\r\n\xff\n", 7),
      std::string(200000, 'v') + "\n",
  };
  for (const bool held_for_writing : {false, true}) {
    for (const std::string& bytes : cases) {
      SCOPED_TRACE(testing::Message()
                   << bytes.size() << " bytes, held " << held_for_writing);
      WriteBytes(dir_ / "in.txt", bytes);
      const int held = held_for_writing ? ::open(PathOf("in.txt").c_str(),
                                                 O_WRONLY | O_CLOEXEC)
                                        : -1;
      ASSERT_EQ(held >= 0, held_for_writing);
      std::string contents;
      ASSERT_TRUE(Read(PathOf("in.txt"), &contents).ok());
      EXPECT_TRUE(contents == bytes);
      if (held >= 0) ::close(held);
    }
  }
}

// A pipe has no size to start from; its reader grows the buffer as it goes.
TEST_F(FileTest, OpenInputFromPipeReadsToItsEnd) {
  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  for (int i = 0; i < 50000; ++i) bytes += std::to_string(i) + "\n";
  std::thread writer([&fifo, &bytes] { WriteBytes(fifo, bytes); });
  std::string contents;
  const Status s = Read(fifo, &contents);
  writer.join();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(contents == bytes) << contents.size() << " of " << bytes.size();
}

// Regression: an input FIFO was opened a second time to be read, which
// waits for a writer that has already gone.
TEST_F(FileTest, OpenInputReadsAFifoThroughOneOpen) {
  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = "JOIN(A)\n--\nA(a int)\n1\n";
  std::unique_ptr<InputFile> input;
  std::promise<Status> opened;
  std::future<Status> status = opened.get_future();
  std::thread reader([&] { opened.set_value(fs_->OpenInput(fifo, &input)); });
  WriteBytes(fifo, bytes);
  if (status.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "OpenInput waits for a second writer";
    WriteBytes(fifo, bytes);
  }
  reader.join();
  const Status s = status.get();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(input->bytes(), bytes);
}

// Regression: an input that this process also held open for writing was
// mapped, so output written through that descriptor changed the input
// while it was read (a CR LF input written back as LF crashed the run).
TEST_F(FileTest, InputHeldOpenForWritingIsReadIntoMemory) {
  WriteBytes(dir_ / "in.txt", "abc\n");
  const int held = ::open(PathOf("in.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::unique_ptr<InputFile> input;
  ASSERT_TRUE(fs_->OpenInput(PathOf("in.txt"), &input).ok());
  ASSERT_EQ(::pwrite(held, "xyz", 3, 0), 3);
  EXPECT_EQ(input->bytes(), "abc\n");
  EXPECT_TRUE(input->CheckUnchanged().ok());
  ::close(held);
}

TEST_F(FileTest, OpenInputErrors) {
  fs::create_directory(dir_ / "dir");
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"missing.txt", "cannot open: No such file or directory"},
      {"dir", "cannot read: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string contents;
    const Status s = Read(PathOf(c.name), &contents);
    EXPECT_EQ(s.message(), PathOf(c.name) + ": " + c.reason);
  }
}

TEST_F(FileTest, UnreadableInput) {
  if (RunningAsRoot()) GTEST_SKIP() << "root reads files without permission";
  WriteBytes(dir_ / "in.txt", kPrevious);
  fs::permissions(dir_ / "in.txt", fs::perms::none);
  std::string contents;
  const Status s = Read(PathOf("in.txt"), &contents);
  EXPECT_EQ(s.message(), PathOf("in.txt") + ": cannot open: Permission denied");
}

TEST_F(FileTest, NewFileAppearsOnlyOnCommit) {
  ScopedUmask umask(027);
  std::unique_ptr<OutputFile> file;
  ASSERT_TRUE(fs_->NewOutputFile(PathOf("out.txt"), &file).ok());
  ASSERT_TRUE(file->Append("new ").ok());
  ASSERT_TRUE(file->Append("output\n").ok());
  EXPECT_FALSE(fs::exists(dir_ / "out.txt"));
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kNew);
  EXPECT_EQ(ModeOf(dir_ / "out.txt"), 0640u);
  file.reset();
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

TEST_F(FileTest, ExistingFileIsReplacedOnCommitAndKeepsItsMode) {
  WriteBytes(dir_ / "out.txt", kPrevious);
  fs::permissions(dir_ / "out.txt", static_cast<fs::perms>(0604));
  std::unique_ptr<OutputFile> file;
  ASSERT_TRUE(fs_->NewOutputFile(PathOf("out.txt"), &file).ok());
  ASSERT_TRUE(file->Append(kNew).ok());
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kPrevious);
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kNew);
  EXPECT_EQ(ModeOf(dir_ / "out.txt"), 0604u);
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

TEST_F(FileTest, UncommittedOutputChangesNothing) {
  WriteBytes(dir_ / "old.txt", kPrevious);
  for (const char* name : {"old.txt", "new.txt"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<OutputFile> file;
    ASSERT_TRUE(fs_->NewOutputFile(PathOf(name), &file).ok());
    ASSERT_TRUE(file->Append(kNew).ok());
  }
  EXPECT_EQ(ReadBytes(dir_ / "old.txt"), kPrevious);
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

// Output paths that cannot be opened, in a directory holding out.txt, the
// empty directory outdir, a symbolic link loop and a link into a missing
// directory.
TEST_F(FileTest, NewOutputFileErrors) {
  WriteBytes(dir_ / "out.txt", kPrevious);
  fs::create_directory(dir_ / "outdir");
  fs::create_symlink("loop", dir_ / "loop");
  fs::create_symlink("nodir/out.txt", dir_ / "dangling");
  struct Case {
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {"nodir/out.txt", "No such file or directory"},
      {"outdir", "Is a directory"},
      {"out.txt/out.txt", "Not a directory"},
      {"loop", "Too many levels of symbolic links"},
      {"dangling", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<OutputFile> file;
    const Status s = fs_->NewOutputFile(PathOf(c.path), &file);
    EXPECT_EQ(s.message(), PathOf(c.path) + ": cannot write: " + c.reason);
  }
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kPrevious);
  EXPECT_TRUE(fs::is_empty(dir_ / "outdir"));
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

// A directory that refuses new files still lets its files be written, in
// place, as a redirection would; a new file there is refused, naming the
// directory.
TEST_F(FileTest, OutputDirectoryWithoutWritePermission) {
  if (RunningAsRoot()) GTEST_SKIP() << "root writes without permission";
  fs::create_directory(dir_ / "ro");
  WriteBytes(dir_ / "ro" / "out.txt", kPrevious);
  fs::permissions(dir_ / "ro", static_cast<fs::perms>(0555));
  EXPECT_TRUE(WriteAndCommit(fs_, PathOf("ro/out.txt"), kNew).ok());
  EXPECT_EQ(WriteAndCommit(fs_, PathOf("ro/new.txt"), kNew).message(),
            PathOf("ro/new.txt") + ": cannot create a file in " + PathOf("ro") +
                ": Permission denied");
  EXPECT_EQ(ReadBytes(dir_ / "ro" / "out.txt"), kNew);
  EXPECT_FALSE(fs::exists(dir_ / "ro" / "new.txt"));
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

TEST_F(FileTest, ReadOnlyOutputFileIsNotReplaced) {
  if (RunningAsRoot()) GTEST_SKIP() << "root writes without permission";
  WriteBytes(dir_ / "out.txt", kPrevious);
  fs::permissions(dir_ / "out.txt", static_cast<fs::perms>(0444));
  EXPECT_EQ(WriteAndCommit(fs_, PathOf("out.txt"), kNew).message(),
            PathOf("out.txt") + ": cannot write: Permission denied");
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

TEST_F(FileTest, FailingWriteKeepsExistingFile) {
  WriteBytes(dir_ / "out.txt", kPrevious);
  std::unique_ptr<OutputFile> file;
  ASSERT_TRUE(fs_->NewOutputFile(PathOf("out.txt"), &file).ok());
  Status s;
  {
    ScopedFileSizeLimit limit(1000);
    s = file->Append(std::string(5000, 'w'));
  }
  EXPECT_EQ(s.message(), PathOf("out.txt") + ": cannot write: File too large");
  file.reset();
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

TEST_F(FileTest, WriteToFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(WriteAndCommit(fs_, "/dev/full", kNew).message(),
            "/dev/full: cannot write: No space left on device");
}

// The target turns into a directory between open and commit, so the final
// rename fails: the error is reported and the temporary file removed.
TEST_F(FileTest, FailingCommitRemovesTemporaryFile) {
  std::unique_ptr<OutputFile> file;
  ASSERT_TRUE(fs_->NewOutputFile(PathOf("out.txt"), &file).ok());
  ASSERT_TRUE(file->Append(kNew).ok());
  fs::create_directory(dir_ / "out.txt");
  WriteBytes(dir_ / "out.txt" / "keep", kPrevious);
  EXPECT_EQ(file->Commit().message(),
            PathOf("out.txt") + ": cannot write: Is a directory");
  file.reset();
  EXPECT_EQ(ReadBytes(dir_ / "out.txt" / "keep"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

// Regression: an inherited descriptor named as a path (/dev/stdout,
// /dev/fd/N) was opened afresh with truncation, so `{ echo x; natjoin IN
// /dev/stdout; } > f` lost the x. It is now written at its current offset.
TEST_F(FileTest, InheritedDescriptorIsWrittenAtItsOffset) {
  const int fd =
      ::open(PathOf("shared.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x\n", 2), 2);
  for (const std::string& name : {"/dev/fd/" + std::to_string(fd),
                                  "/proc/self/fd/" + std::to_string(fd)}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(WriteAndCommit(fs_, name, "y\n").ok());
  }
  ::close(fd);
  EXPECT_EQ(ReadBytes(dir_ / "shared.txt"), "x\ny\ny\n");
  EXPECT_TRUE(LeftoverTempFiles(dir_).empty());
}

// An output is written to its disk in stretches while it is appended: the
// bytes stay exact and in place across many stretches, in a new file and
// through a held descriptor that starts at an offset.
TEST_F(FileTest, OutputOfManyWritebackStretchesIsExact) {
  std::string bytes(3 * Writeback::kStretch + 12345, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  }
  const auto append_in_pieces = [&](const std::string& path) {
    std::unique_ptr<OutputFile> file;
    Status s = fs_->NewOutputFile(path, &file);
    constexpr size_t kPiece = (size_t{1} << 20) + 4099;
    for (size_t at = 0; s.ok() && at < bytes.size(); at += kPiece) {
      s = file->Append(std::string_view(bytes).substr(at, kPiece));
    }
    if (s.ok()) s = file->Commit();
    return s;
  };
  ASSERT_TRUE(append_in_pieces(PathOf("new.txt")).ok());
  EXPECT_EQ(ReadBytes(dir_ / "new.txt"), bytes);

  const int fd =
      ::open(PathOf("held.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x\n", 2), 2);
  ASSERT_TRUE(append_in_pieces("/proc/self/fd/" + std::to_string(fd)).ok());
  ::close(fd);
  EXPECT_EQ(ReadBytes(dir_ / "held.txt"), "x\n" + bytes);
  EXPECT_TRUE(LeftoverTempFiles(dir_).empty());
}

// Regression: the replacement by rename changed the owner and group of the
// file to the user running, split hard links, and dropped ACLs and extended
// attributes. A replacement now keeps all of them, and where it cannot (a
// second link), the file is overwritten in place. Each case prepares
// out.txt in a directory of its own.
TEST_F(FileTest, OutputKeepsWhatAUserNotices) {
  struct Case {
    const char* name;
    // Gives out.txt the property; false when this system cannot.
    std::function<bool(const fs::path&)> prepare;
    bool replaced;  // by rename, rather than overwritten in place
  };
  const Case cases[] = {
      {"permission bits",
       [](const fs::path& p) { return ::chmod(p.c_str(), 0604) == 0; }, true},
      {"another owner and group",
       [](const fs::path& p) {
         return RunningAsRoot() && ::chown(p.c_str(), 65534, 65534) == 0;
       },
       true},
      {"extended attribute",
       [](const fs::path& p) { return SetAttribute(p, "user.note", "kept"); },
       true},
      {"trusted attribute, seen with CAP_SYS_ADMIN",
       [](const fs::path& p) {
         return SetAttribute(p, "trusted.note", "kept");
       },
       true},
      {"ACL",
       [](const fs::path& p) {
         return SetAttribute(p, "system.posix_acl_access",
                             AclLettingUserWrite(65534));
       },
       true},
      {"second link",
       [](const fs::path& p) {
         std::error_code error;
         fs::create_hard_link(p, p.parent_path() / "second.txt", error);
         return !error;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    const fs::path out = dir / "out.txt";
    fs::create_directory(dir);
    WriteBytes(out, kPrevious);
    if (!c.prepare(out)) {
      std::cout << "skipped: " << c.name << "\n";
      continue;
    }
    const FileIdentity before = IdentityOf(out);
    const ino_t inode = InodeOf(out);
    EXPECT_TRUE(WriteAndCommit(fs_, out.string(), kNew).ok());
    EXPECT_EQ(ReadBytes(out), kNew);
    EXPECT_EQ(IdentityOf(out), before);
    EXPECT_EQ(InodeOf(out) != inode, c.replaced);
    if (fs::exists(dir / "second.txt")) {
      EXPECT_EQ(ReadBytes(dir / "second.txt"), kNew);
    }
  }
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

// Regression: an output file mounted over its name, as containers mount
// single files (docker -v f:/f, a Kubernetes subPath, /etc/hosts), failed
// after all the work with "cannot write: Device or resource busy", for a
// rename cannot replace a mount point. Such a file is now written in place:
// the new content shows through the mount and under the name it was bound
// from, and the file hidden under the mount is not touched. A mount made
// while the output is written is found by the failing rename, and the
// complete output goes in place all the same.
TEST_F(FileTest, BindMountedOutputIsWrittenInPlace) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  constexpr std::string_view kHidden = "file under the mount\n";
  struct Case {
    const char* name;
    const char* source;        // bound on out.txt, in the case's directory
    bool tmpfs;                // the source's directory is a tmpfs
    bool bound_while_written;  // bound after NewOutputFile()
  };
  const Case cases[] = {
      {"bound from the same file system", "source.txt", false, false},
      {"bound from another file system", "tmpfs/source.txt", true, false},
      {"bound onto itself while written", "out.txt", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    const fs::path out = dir / "out.txt";
    const fs::path source = dir / c.source;
    fs::create_directories(source.parent_path());
    std::optional<ScopedMount> tmpfs;
    if (c.tmpfs) {
      tmpfs.emplace("tmpfs", source.parent_path(), "tmpfs", 0);
      if (!tmpfs->error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs->error();
      }
    }
    WriteBytes(out, kHidden);
    WriteBytes(source, kPrevious);
    const ino_t inode = InodeOf(source);
    std::optional<ScopedMount> bind;
    const auto bind_source = [&] {
      bind.emplace(source.string(), out, nullptr, MS_BIND);
      return bind->error().empty();
    };
    if (!c.bound_while_written && !bind_source()) {
      GTEST_SKIP() << "cannot bind-mount a file: " << bind->error();
    }
    std::unique_ptr<OutputFile> file;
    ASSERT_TRUE(fs_->NewOutputFile(out.string(), &file).ok());
    ASSERT_TRUE(file->Append(kNew).ok());
    if (c.bound_while_written && !bind_source()) {
      GTEST_SKIP() << "cannot bind-mount a file: " << bind->error();
    }
    const Status s = file->Commit();
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(ReadBytes(out), kNew);
    EXPECT_EQ(ReadBytes(source), kNew);
    EXPECT_EQ(InodeOf(source), inode);
    bind.reset();
    EXPECT_EQ(ReadBytes(out), source == out ? kNew : kHidden);
  }
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

// A file overwritten in place sees nothing before Commit(): the output is
// staged, unnamed, in $TMPDIR; a run that fails or ends without Commit()
// leaves the old content, and a shorter content replaces a longer one whole.
TEST_F(FileTest, InPlaceOutputIsStagedUntilCommit) {
  fs::create_directory(dir_ / "staging");
  const ScopedEnv tmpdir("TMPDIR", PathOf("staging"));
  const std::string previous(5000, 'p');
  WriteBytes(dir_ / "out.txt", previous);
  fs::create_hard_link(dir_ / "out.txt", dir_ / "second.txt");
  {
    std::unique_ptr<OutputFile> file;
    ASSERT_TRUE(fs_->NewOutputFile(PathOf("out.txt"), &file).ok());
    ASSERT_TRUE(file->Append(kNew).ok());
    EXPECT_TRUE(fs::is_empty(dir_ / "staging"));
  }
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), previous);
  {
    std::unique_ptr<OutputFile> file;
    ASSERT_TRUE(fs_->NewOutputFile(PathOf("out.txt"), &file).ok());
    ScopedFileSizeLimit limit(1000);
    EXPECT_EQ(file->Append(std::string(2000, 'w')).message(),
              PathOf("out.txt") + ": cannot write: File too large");
  }
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), previous);
  std::unique_ptr<OutputFile> file;
  ASSERT_TRUE(fs_->NewOutputFile(PathOf("out.txt"), &file).ok());
  ASSERT_TRUE(file->Append("new ").ok());
  ASSERT_TRUE(file->Append("output\n").ok());
  EXPECT_EQ(ReadBytes(dir_ / "second.txt"), previous);
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kNew);
  EXPECT_EQ(ReadBytes(dir_ / "second.txt"), kNew);
  EXPECT_TRUE(fs::is_empty(dir_ / "staging"));
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

TEST_F(FileTest, UnusableStagingDirectoryIsNamed) {
  const ScopedEnv tmpdir("TMPDIR", PathOf("missing"));
  WriteBytes(dir_ / "out.txt", kPrevious);
  fs::create_hard_link(dir_ / "out.txt", dir_ / "second.txt");
  EXPECT_EQ(WriteAndCommit(fs_, PathOf("out.txt"), kNew).message(),
            PathOf("out.txt") + ": cannot create a file in " +
                PathOf("missing") + ": No such file or directory");
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kPrevious);
}

// Regression: a full $TMPDIR while an in-place output was staged gave
// "OUT: cannot write: No space left on device", as if the output's own file
// system were full. The message names the staging directory.
TEST_F(FileTest, FullStagingDirectoryIsNamed) {
  const ScratchFileSystem staging(FsKind::kTmpfs, dir_ / "staging", 64 << 10);
  if (!staging.mounted()) GTEST_SKIP() << staging.why_not();
  const ScopedEnv tmpdir("TMPDIR", PathOf("staging"));
  WriteBytes(dir_ / "out.txt", kPrevious);
  fs::create_hard_link(dir_ / "out.txt", dir_ / "second.txt");
  EXPECT_EQ(WriteAndCommit(fs_, PathOf("out.txt"), std::string(1 << 20, 'n'))
                .message(),
            PathOf("out.txt") + ": cannot write a temporary file in " +
                PathOf("staging") + ": No space left on device");
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kPrevious);
}

// Writes `bytes` at `offset` of the file `path`, which it creates, leaving
// a hole before them.
void WriteAt(const fs::path& path, std::string_view bytes, off_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Regression: a failed in-place write destroyed the old content where the
// file system could not reserve the space: ext2 has no fallocate(), and on
// btrfs a reservation over written blocks reserves nothing, while
// overwriting them takes new ones. The copy stopped at ENOSPC with the start
// of the new content over the rest of the old. Each case writes a file with
// a second link in place, on a fresh file system that has 512 KiB left: the
// write either fails and leaves the old content byte for byte, or, where the
// new content fits the old blocks of a file system that overwrites in place,
// succeeds. In the last case the file's directory refuses new files (it is
// immutable), so no file for the new blocks can be made beside it.
TEST_F(FileTest, FailedInPlaceWriteKeepsOldContent) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  constexpr size_t kMiB = size_t{1} << 20;
  struct Scenario {
    const char* name;
    std::function<void(const fs::path&)> write_old;
    bool needs_new_blocks;  // even on a file system that overwrites in place
    bool closed_directory = false;
  };
  const Scenario scenarios[] = {
      {"new content longer than the old",
       [](const fs::path& p) { WriteBytes(p, std::string(2 * kMiB, 'o')); },
       true},
      {"old content with a hole of 2 MiB",
       [](const fs::path& p) {
         WriteAt(p, std::string(kMiB / 2, 'o'), 0);
         WriteAt(p, std::string(kMiB / 2, 'o'), 5 * kMiB / 2);
       },
       true},
      {"old content longer than the new",
       [](const fs::path& p) { WriteBytes(p, std::string(4 * kMiB, 'o')); },
       false},
      {"old content longer than the new, in a closed directory",
       [](const fs::path& p) { WriteBytes(p, std::string(4 * kMiB, 'o')); },
       false, true},
  };
  const std::string next(3 * kMiB, 'n');
  fs::create_directory(dir_ / "staging");
  const ScopedEnv tmpdir("TMPDIR", PathOf("staging"));
  const fs::path mount = dir_ / "mnt";
  for (const FsKind kind :
       {FsKind::kTmpfs, FsKind::kExt2, FsKind::kExt4, FsKind::kBtrfs}) {
    for (const Scenario& scenario : scenarios) {
      SCOPED_TRACE(std::string(KindName(kind)) + ": " + scenario.name);
      const ScratchFileSystem scratch(kind, mount, 32 * kMiB);
      if (!scratch.mounted()) {
        std::cout << "skipped: " << KindName(kind) << ": " << scratch.why_not()
                  << "\n";
        break;
      }
      const fs::path dir = mount / "d";
      const fs::path out = dir / "out.txt";
      fs::create_directory(dir);
      scenario.write_old(out);
      fs::create_hard_link(out, dir / "second.txt");
      if (scenario.closed_directory &&
          RunProgram({"chattr", "+i", dir.string()}).status != 0) {
        std::cout << "skipped: " << KindName(kind) << ": " << scenario.name
                  << ": chattr +i failed\n";
        continue;
      }
      const std::string previous = ReadBytes(out);
      ASSERT_TRUE(FillFileSystem(mount, kMiB / 2));
      const Status s = WriteAndCommit(fs_, out.string(), next);
      const std::string content = ReadBytes(out);
      if (!scenario.needs_new_blocks && kind != FsKind::kBtrfs) {
        EXPECT_TRUE(s.ok()) << s.message();
        EXPECT_TRUE(content == next) << content.size() << " bytes";
      } else {
        EXPECT_EQ(s.message(),
                  out.string() + ": cannot write: No space left on device");
        EXPECT_TRUE(content == previous)
            << content.size() << " bytes, " << previous.size() << " before";
      }
      EXPECT_TRUE(ReadBytes(dir / "second.txt") == content);
      EXPECT_EQ(LeftoverTempFiles(mount), std::vector<std::string>());
    }
  }
}

volatile sig_atomic_t g_terms = 0;

extern "C" void CountTerm(int) { g_terms = g_terms + 1; }

// Regression: a signal during the in-place copy ended the run with the file
// half new and half old, and two runs writing one file in place mixed their
// outputs. In the middle of the copy (at the test seam), a SIGTERM stays
// pending until the file is whole, and no other open of the file can take
// a lock on it.
TEST_F(FileTest, InPlaceCopyHoldsBackSignalsAndLocksTheFile) {
  const std::string previous(3 << 20, 'p');
  const std::string next(3 << 20, 'n');
  const fs::path out = dir_ / "out.txt";
  WriteBytes(out, previous);
  fs::create_hard_link(out, dir_ / "second.txt");
  struct {
    bool paused = false;
    int terms = -1;
    bool pending = false;
    int lock_error = 0;
    std::string content;
  } seen;
  SetInPlacePauseForTesting([&seen, &out] {
    seen.paused = true;
    ::raise(SIGTERM);
    seen.terms = g_terms;
    sigset_t pending;
    ::sigpending(&pending);
    seen.pending = ::sigismember(&pending, SIGTERM) == 1;
    const int fd = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    seen.lock_error = ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
    ::close(fd);
    seen.content = ReadBytes(out);
  });
  struct sigaction count = {};
  count.sa_handler = CountTerm;
  struct sigaction previous_action;
  ::sigaction(SIGTERM, &count, &previous_action);
  g_terms = 0;
  const Status s = WriteAndCommit(fs_, out.string(), next);
  const int terms = g_terms;
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  ::sigaction(SIGTERM, &previous_action, nullptr);
  SetInPlacePauseForTesting(nullptr);

  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(seen.paused) << "the in-place copy never reached the seam";
  EXPECT_TRUE(seen.content != previous && seen.content != next)
      << "the seam is not in the middle of the copy";
  EXPECT_EQ(seen.terms, 0) << "SIGTERM came in the middle of the copy";
  EXPECT_TRUE(seen.pending);
  EXPECT_TRUE(seen.lock_error == EAGAIN || seen.lock_error == EACCES)
      << "another open took a lock on the file: " << seen.lock_error;
  EXPECT_EQ(terms, 1) << "the held SIGTERM was not delivered after the copy";
  EXPECT_EQ(::sigismember(&mask, SIGTERM), 0) << "signals are still held";
  EXPECT_TRUE(ReadBytes(out) == next);
  EXPECT_TRUE(ReadBytes(dir_ / "second.txt") == next);
}

// Regression: a path that reached a descriptor of the process under another
// name than /dev/stdout, /dev/stderr or /dev/fd/N was resolved by the text
// of its /proc link. A held regular file was then replaced, losing what was
// written around the output; a pipe or socket failed ("No such file or
// directory"); a deleted file gave a new file named "... (deleted)". Every
// spelling now writes through the held descriptor.
TEST_F(FileTest, EverySpellingOfAHeldDescriptorWritesThroughIt) {
  enum Kind { kFile, kDeletedFile, kPipe, kSocket };
  for (const Kind kind : {kFile, kDeletedFile, kPipe, kSocket}) {
    SCOPED_TRACE(kind);
    int fds[2] = {-1, -1};  // written, read
    if (kind == kPipe) {
      ASSERT_EQ(::pipe(fds), 0);
      std::swap(fds[0], fds[1]);
    } else if (kind == kSocket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      fds[0] =
          ::open(PathOf("held.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fds[0], 0);
      ASSERT_EQ(::write(fds[0], "x\n", 2), 2);
      if (kind == kDeletedFile) fs::remove(dir_ / "held.txt");
    }
    const std::string n = std::to_string(fds[0]);
    fs::remove(dir_ / "link");
    fs::create_symlink("/proc/self/fd/" + n, dir_ / "link");
    std::vector<std::string> names = {
        "/dev/fd/" + n,
        "/proc/self/fd/" + n,
        "//proc/self/fd/" + n,
        "/proc/./self/fd/" + n,
        "/proc/thread-self/fd/" + n,
        "/proc/" + std::to_string(::getpid()) + "/fd/" + n,
        PathOf("link"),
    };
    if (kind == kFile) names.push_back(PathOf("held.txt"));
    std::string expected = kind == kFile || kind == kDeletedFile ? "x\n" : "";
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const Status s = WriteAndCommit(fs_, name, "y\n");
      EXPECT_TRUE(s.ok()) << s.message();
      expected += "y\n";
    }
    std::string written(expected.size() + 10, '\0');
    if (fds[1] >= 0) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const ssize_t n_read =
        kind == kPipe || kind == kSocket
            ? ::read(fds[1], written.data(), written.size())
            : ::pread(fds[0], written.data(), written.size(), 0);
    written.resize(n_read < 0 ? 0 : static_cast<size_t>(n_read));
    EXPECT_EQ(written, expected);
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    fs::remove(dir_ / "held.txt");
    fs::remove(dir_ / "link");
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

// A file the process holds only for reading is not written through that
// descriptor: it is replaced as usual, and the reader keeps the old content.
TEST_F(FileTest, FileHeldForReadingIsReplaced) {
  WriteBytes(dir_ / "out.txt", kPrevious);
  const int fd = ::open(PathOf("out.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WriteAndCommit(fs_, PathOf("out.txt"), kNew).ok());
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), kNew);
  std::string old(kPrevious.size(), '\0');
  EXPECT_EQ(::pread(fd, old.data(), old.size(), 0),
            static_cast<ssize_t>(old.size()));
  EXPECT_EQ(old, kPrevious);
  ::close(fd);
}

TEST_F(FileTest, ClosedInheritedDescriptorIsAnError) {
  EXPECT_EQ(WriteAndCommit(fs_, "/dev/fd/999", "y\n").message(),
            "/dev/fd/999: cannot write: Bad file descriptor");
}

// /dev/shm is an ordinary directory of regular files, though under /dev.
class DevShmTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    temp_.emplace("natjoin-file-", "/dev/shm");
    dir_ = temp_->path();
    ASSERT_FALSE(dir_.empty()) << "cannot make a directory in /dev/shm";
  }

  FileSystem* fs_ = FileSystem::Default();
  std::optional<TempDir> temp_;
  fs::path dir_;
};

// Regression: every path under /dev was opened in place without O_CREAT, so
// a new file under /dev/shm failed with "No such file or directory".
TEST_F(DevShmTest, NewFileUnderDevShmIsCreated) {
  const std::string path = (dir_ / "out.txt").string();
  const Status s = WriteAndCommit(fs_, path, kNew);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadBytes(path), kNew);
}

// Regression: a regular file under /dev/shm was truncated at open and
// written in place, so a failing write lost its previous content.
TEST_F(DevShmTest, FailingWriteUnderDevShmKeepsExistingFile) {
  const fs::path path = dir_ / "out.txt";
  WriteBytes(path, kPrevious);
  std::unique_ptr<OutputFile> file;
  Status s = fs_->NewOutputFile(path.string(), &file);
  if (s.ok()) {
    ScopedFileSizeLimit limit(1000);
    s = file->Append(std::string(5000, 'w'));
  }
  EXPECT_EQ(s.message(), path.string() + ": cannot write: File too large");
  file.reset();
  EXPECT_EQ(ReadBytes(path), kPrevious);
}

// A fresh ext4 file system, loop-mounted for one test: inode flags need a
// file system that has them, and that lets new files inherit them from their
// directory. It holds journalled/out.txt, made with the data journalling
// flag (j), which only a process with CAP_SYS_RESOURCE could set itself.
class Ext4Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "cannot make a temporary directory";
    if (!RunningAsRoot()) GTEST_SKIP() << "loop mounts need root";
    const fs::path content = temp_.path() / "content";
    const fs::path image = temp_.path() / "ext4.img";
    fs::create_directories(content / "journalled");
    WriteBytes(content / "journalled" / "out.txt", kPrevious);
    WriteBytes(image, "");
    fs::resize_file(image, 8 << 20);
    const Outcome mkfs = RunProgram(
        {"mkfs.ext4", "-q", "-F", "-d", content.string(), image.string()});
    if (mkfs.status != 0) GTEST_SKIP() << "cannot run mkfs.ext4: " << mkfs.err;
    const Outcome debugfs =
        RunProgram({"debugfs", "-w", "-R",
                    "set_inode_field /journalled/out.txt flags " +
                        std::to_string(FS_EXTENT_FL | FS_JOURNAL_DATA_FL),
                    image.string()});
    if (debugfs.status != 0) {
      GTEST_SKIP() << "cannot run debugfs: " << debugfs.err;
    }
    fs::create_directory(dir_);
    mount_.emplace(image, dir_);
    if (!mount_->error().empty()) GTEST_SKIP() << mount_->error();
  }

  FileSystem* fs_ = FileSystem::Default();
  const TempDir temp_{"natjoin-ext4-"};
  const fs::path dir_ = temp_.path() / "mnt";
  std::optional<ScopedMount> mount_;
};

// Regression: a replacement dropped the inode flags of the file it replaced,
// such as no dump (d) and no atime (A), and took those its directory hands
// to new files instead. They are now carried over; a flag that this process
// cannot set (j without CAP_SYS_RESOURCE) makes the file be written in place.
TEST_F(Ext4Test, ReplacementKeepsInodeFlags) {
  struct Case {
    const char* name;  // of out.txt's directory
    int file_flags;    // added to out.txt
    int dir_flags;     // added to its directory, after out.txt was made
  };
  const Case cases[] = {
      {"nodump", FS_NODUMP_FL, 0},
      {"noatime", FS_NOATIME_FL, 0},
      {"sync and nodump", FS_SYNC_FL | FS_NODUMP_FL, 0},
      {"inherited", 0, FS_NODUMP_FL | FS_NOATIME_FL},
      {"journalled", FS_JOURNAL_DATA_FL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name / "out.txt";
    fs::create_directories(out.parent_path());
    if (!fs::exists(out)) WriteBytes(out, kPrevious);
    ASSERT_TRUE(AddFlags(out, c.file_flags));
    ASSERT_TRUE(AddFlags(out.parent_path(), c.dir_flags));
    const int flags = FlagsOf(out);
    ASSERT_EQ(flags & c.file_flags, c.file_flags);
    const ino_t inode = InodeOf(out);
    // A new file can have the flags only where this process may set them.
    const fs::path probe = dir_ / "probe";
    WriteBytes(probe, "");
    const bool replaced = AddFlags(probe, c.file_flags);
    fs::remove(probe);
    const Status s = WriteAndCommit(fs_, out.string(), kNew);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(ReadBytes(out), kNew);
    EXPECT_EQ(FlagsOf(out), flags);
    EXPECT_EQ(InodeOf(out) != inode, replaced);
  }
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

}  // namespace
}  // namespace natjoin::internal
