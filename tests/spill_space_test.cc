// TemporarySpillSpace: spill files that are parts of one temporary file.
// Each must read back exactly what was appended to it, however the appends
// of many interleave; one that goes must give its disk back without
// touching the bytes of the others; and the process must hold one
// descriptor for them all.

#include "os/spill_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/scoped_state.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

// A spill file and the bytes appended to it.
struct Written {
  std::unique_ptr<SpillFile> file;
  std::string bytes;
};

// Appends to `files` in a random order, a random length each time, so that
// their extents interleave, each run of appends to one file of up to
// `longest` bytes.
void AppendInterleaved(std::vector<Written>* files, size_t appends,
                       size_t longest, std::mt19937* random) {
  std::uniform_int_distribution<size_t> which(0, files->size() - 1);
  std::uniform_int_distribution<size_t> length(1, longest);
  std::uniform_int_distribution<int> byte(0, 255);
  std::bernoulli_distribution again(0.5);
  for (size_t i = 0; i < appends; ++i) {
    Written& w = (*files)[which(*random)];
    // Some appends follow the last one of the same file, which extends its
    // extent.
    const int repeats = again(*random) ? 2 : 1;
    for (int r = 0; r < repeats; ++r) {
      std::string bytes(length(*random), '\0');
      for (char& c : bytes) c = static_cast<char>(byte(*random));
      w.file->Append(bytes);
      w.bytes += bytes;
    }
  }
}

// Reads `w` at random offsets and lengths, past its end too, and whole.
void ExpectReadsBack(Written& w, std::mt19937* random) {
  std::string whole(w.bytes.size() + 10, '\0');
  ASSERT_EQ(w.file->Read(0, whole.data(), whole.size()), w.bytes.size());
  whole.resize(w.bytes.size());
  ASSERT_TRUE(whole == w.bytes);
  std::uniform_int_distribution<size_t> offset(0, w.bytes.size() + 5);
  for (int i = 0; i < 200; ++i) {
    const size_t at = offset(*random);
    const size_t n = offset(*random) / 4 + 1;
    std::string got(n, '\0');
    const size_t read = w.file->Read(at, got.data(), n);
    const size_t expected =
        at >= w.bytes.size() ? 0 : std::min(n, w.bytes.size() - at);
    ASSERT_EQ(read, expected) << "at " << at << ", " << n << " bytes";
    if (read == 0) continue;
    ASSERT_EQ(got.substr(0, read), w.bytes.substr(at, read))
        << "at " << at << ", " << n << " bytes";
  }
}

// The descriptors of this process open on files in `dir`.
std::vector<int> DescriptorsIn(const fs::path& dir) {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const fs::path target = fs::read_symlink(entry.path(), ignored);
    if (target.string().starts_with(dir.string() + "/")) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

// The disk the file open as `fd` takes.
uint64_t DiskBytes(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// The length of the file open as `fd`.
uint64_t FileLength(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

class SpillSpaceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory";
  }

  const TempDir temp_{"natjoin-spill-space-"};
  const fs::path dir_ = temp_.path();
  const ScopedEnv tmpdir_{"TMPDIR", dir_.string()};
  std::mt19937 random_{20261218};
};

TEST_F(SpillSpaceTest, InterleavedFilesReadBackWhatWasAppended) {
  TemporarySpillSpace space("out.txt");
  for (const size_t longest : {size_t{10}, size_t{5000}, size_t{70000}}) {
    SCOPED_TRACE(longest);
    std::vector<Written> files(7);
    for (Written& w : files) w.file = space.Create();
    AppendInterleaved(&files, 300, longest, &random_);
    for (Written& w : files) ExpectReadsBack(w, &random_);
  }
}

// Many spill files, as the partitions of joins that spill at once, hold
// one descriptor; a file that goes gives its blocks back, to the file
// system and to the files written next, and the bytes of the others, in the
// blocks beside its own, stay as they were.
TEST_F(SpillSpaceTest, FilesShareOneDescriptorAndGiveTheirDiskBack) {
  TemporarySpillSpace space("out.txt");
  std::vector<Written> files(600);
  for (Written& w : files) w.file = space.Create();
  AppendInterleaved(&files, 6000, 9000, &random_);
  const std::vector<int> fds = DescriptorsIn(dir_);
  ASSERT_EQ(fds.size(), 1u);
  const uint64_t before = DiskBytes(fds[0]);
  uint64_t gone_bytes = 0;
  for (size_t i = 0; i < files.size(); i += 2) {
    gone_bytes += files[i].bytes.size();
    files[i] = Written();
  }
  const uint64_t after = DiskBytes(fds[0]);
  // Where the file system punches holes, what went is given back, but for
  // the blocks of the metadata the file system keeps.
  if (after < before) {
    EXPECT_LE(after, before - gone_bytes * 9 / 10);
  }
  for (size_t i = 1; i < files.size(); i += 2) {
    SCOPED_TRACE(i);
    ExpectReadsBack(files[i], &random_);
  }
  // What went is written again before the file grows: as many bytes again
  // take little more than the blocks they fill, which are at most one
  // partly filled a range.
  const uint64_t length = FileLength(fds[0]);
  std::vector<Written> refill(20);
  for (Written& w : refill) w.file = space.Create();
  AppendInterleaved(&refill, gone_bytes / 40000, 60000, &random_);
  EXPECT_LE(FileLength(fds[0]), length + gone_bytes / 4);
  for (Written& w : refill) ExpectReadsBack(w, &random_);
  for (size_t i = 1; i < files.size(); i += 2) {
    SCOPED_TRACE(i);
    ExpectReadsBack(files[i], &random_);
  }
  refill.clear();
  files.clear();
  EXPECT_EQ(DiskBytes(fds[0]), 0u);
  // The file emptied serves new spill files.
  std::vector<Written> again(3);
  for (Written& w : again) w.file = space.Create();
  AppendInterleaved(&again, 50, 3000, &random_);
  EXPECT_EQ(DescriptorsIn(dir_), fds);
  for (Written& w : again) ExpectReadsBack(w, &random_);
}

// Files that come and go at random, as the spills of a fold of joins do:
// the ranges given back are written again, and no file ever reads bytes of
// another.
TEST_F(SpillSpaceTest, FilesThatComeAndGoKeepTheirBytes) {
  TemporarySpillSpace space("out.txt");
  std::vector<Written> files(12);
  for (Written& w : files) w.file = space.Create();
  std::bernoulli_distribution goes(0.3);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    AppendInterleaved(&files, 60, round % 2 == 0 ? 3000 : 20000, &random_);
    for (Written& w : files) {
      ExpectReadsBack(w, &random_);
      if (goes(random_)) {
        w = Written();
        w.file = space.Create();
      }
    }
  }
}

TEST_F(SpillSpaceTest, MissingDirectoryNamesItAndTheOutput) {
  const ScopedEnv missing("TMPDIR", (dir_ / "missing").string());
  TemporarySpillSpace space("out.txt");
  try {
    space.Create();
    ADD_FAILURE() << "no error";
  } catch (const SpillError& e) {
    EXPECT_EQ(std::string(e.what()),
              "out.txt: cannot write a temporary file in " +
                  (dir_ / "missing").string() + ": No such file or directory");
  }
}

// A read of a spill file that fails is named a read, with the output and
// the directory. Regression: it was reported as "cannot write a temporary
// file".
TEST_F(SpillSpaceTest, FailedReadNamesTheRead) {
  TemporarySpillSpace space("out.txt");
  const std::unique_ptr<SpillFile> file = space.Create();
  file->Append("bytes");
  const std::vector<int> fds = DescriptorsIn(dir_);
  ASSERT_EQ(fds.size(), 1u);
  // The shared file's descriptor becomes one that cannot be read.
  const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  ASSERT_EQ(::dup2(write_only, fds[0]), fds[0]);
  ::close(write_only);
  char bytes[5];
  try {
    file->Read(0, bytes, sizeof(bytes));
    ADD_FAILURE() << "no error";
  } catch (const SpillError& e) {
    EXPECT_EQ(std::string(e.what()),
              "out.txt: cannot read a temporary file in " + dir_.string() +
                  ": Bad file descriptor");
  }
}

}  // namespace
}  // namespace natjoin::internal
