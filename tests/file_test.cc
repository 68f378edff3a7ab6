// The real file system, FileSystem::Default(), under failing reads and
// writes: each failure is an error Status with the exact message, an existing
// output file keeps every byte until a successful Commit(), and no temporary
// file ".natjoin-*" is left behind. Each test works in a fresh temporary
// directory.

#include "driver/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_bytes.h"

namespace natjoin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrevious = "previous output\n";
constexpr std::string_view kNew = "new output\n";

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

// Sets the process umask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Makes every write that would grow a file beyond `bytes` fail with EFBIG
// while it lives, instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {bytes, previous_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  struct rlimit previous_;
  sighandler_t previous_handler_;
};

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir =
        (fs::temp_directory_path() / "natjoin-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }

  // Gives back the permissions that tests take away from directories, so
  // that everything in dir_ can be removed.
  void TearDown() override {
    std::error_code ignored;
    const auto restore = [&ignored](const fs::path& dir) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add,
                      ignored);
    };
    restore(dir_);
    for (auto it = fs::recursive_directory_iterator(dir_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->symlink_status(ignored).type() == fs::file_type::directory) {
        restore(it->path());
      }
    }
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const std::string& name) const {
    return (dir_ / name).string();
  }

  Status Read(const std::string& path, std::string* contents) {
    LargeBuffer buffer;
    size_t size = 0;
    Status s = fs_->ReadFile(path, &buffer, &size);
    if (s.ok()) contents->assign(buffer.data(), size);
    return s;
  }

  // Opens `path`, appends `bytes` and commits; the first error is returned.
  Status WriteAndCommit(const std::string& path, std::string_view bytes) {
    std::unique_ptr<OutputFile> file;
    Status s = fs_->NewOutputFile(path, &file);
    if (s.ok()) s = file->Append(bytes);
    if (s.ok()) s = file->Commit();
    return s;
  }

  // The names of the temporary output files left in `dir`.
  static std::vector<std::string> LeftoverTempFiles(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".natjoin-")) found.push_back(name);
    }
    return found;
  }

  FileSystem* fs_ = FileSystem::Default();
  fs::path dir_;
};

TEST_F(FileTest, ReadFileReturnsEveryByte) {
  const std::string cases[] = {
      "",
      "x",
      std::string("a\0b\r\n\xff\n", 7),
      std::string(200000, 'v') + "\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    WriteBytes(dir_ / "in.txt", bytes);
    std::string contents;
    ASSERT_TRUE(Read(PathOf("in.txt"), &contents).ok());
    EXPECT_TRUE(contents == bytes);
  }
}

// A pipe has no size to start from; its reader grows the buffer as it goes.
TEST_F(FileTest, ReadFileFromPipeReadsToItsEnd) {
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

TEST_F(FileTest, ReadFileErrors) {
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
  EXPECT_TRUE(WriteAndCommit(PathOf("ro/out.txt"), kNew).ok());
  EXPECT_EQ(WriteAndCommit(PathOf("ro/new.txt"), kNew).message(),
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
  EXPECT_EQ(WriteAndCommit(PathOf("out.txt"), kNew).message(),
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
  EXPECT_EQ(WriteAndCommit("/dev/full", kNew).message(),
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
    EXPECT_TRUE(WriteAndCommit(name, "y\n").ok());
  }
  ::close(fd);
  EXPECT_EQ(ReadBytes(dir_ / "shared.txt"), "x\ny\ny\n");
  EXPECT_TRUE(LeftoverTempFiles(dir_).empty());
}

TEST_F(FileTest, ClosedInheritedDescriptorIsAnError) {
  EXPECT_EQ(WriteAndCommit("/dev/fd/999", "y\n").message(),
            "/dev/fd/999: cannot write: Bad file descriptor");
}

// /dev/shm is an ordinary directory of regular files, though under /dev.
class DevShmTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    std::string dir = "/dev/shm/natjoin-file-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  FileSystem* fs_ = FileSystem::Default();
  fs::path dir_;
};

// Regression: every path under /dev was opened in place without O_CREAT, so
// a new file under /dev/shm failed with "No such file or directory".
TEST_F(DevShmTest, NewFileUnderDevShmIsCreated) {
  const std::string path = (dir_ / "out.txt").string();
  std::unique_ptr<OutputFile> file;
  Status s = fs_->NewOutputFile(path, &file);
  if (s.ok()) s = file->Append(kNew);
  if (s.ok()) s = file->Commit();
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

}  // namespace
}  // namespace natjoin
