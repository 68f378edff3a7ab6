// How the natjoin binary writes its output file: a symbolic link, the input
// itself, the mode of an existing or a new file, and a write that fails or
// fills the file system, after which the old content stays and no temporary
// file is left behind.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/file_bytes.h"
#include "support/run_binary.h"
#include "support/sanitizer.h"
#include "support/scoped_state.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

TEST_F(CliTest, OutputToFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "/dev/full"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "natjoin: /dev/full: cannot write: No space left on device\n");
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

TEST_F(CliTest, FailedWriteKeepsExistingOutputAndRemovesTempFile) {
  // The output is longer than the limit, the message is shorter.
  std::string input(kInput);
  for (int i = 0; i < 20; ++i) input += "2,row" + std::to_string(i) + "\n";
  WriteBytes(work_ / "in.txt", input);
  WriteBytes(work_ / "out.txt", kPrevious);
  RunOptions options;
  options.file_size_limit = 100;
  const Outcome outcome = Run({"in.txt", "out.txt"}, options);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "natjoin: out.txt: cannot write: File too large\n");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

// Regression: a write that took no byte was tried again forever. It now
// fails as a full device does, for an output written through a descriptor
// and for one replaced by rename alike.
TEST_F(CliTest, WriteThatTakesNoByteIsNoSpaceLeft) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizers' runtime tells readable memory by "
                    "writing it to a pipe, which the filter makes fail";
  }
  WriteBytes(work_ / "in.txt", kInput);
  WriteBytes(work_ / "out.txt", kPrevious);
  RunOptions options;
  options.writes_take_nothing = true;
  options.timeout = std::chrono::seconds(60);
  for (const char* target : {"/dev/stdout", "out.txt"}) {
    SCOPED_TRACE(target);
    const Outcome outcome = Run({"in.txt", target}, options);
    if (outcome.status == 127) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(outcome.status, 1) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.err, std::string("natjoin: ") + target +
                               ": cannot write: No space left on device\n");
  }
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

TEST_F(CliTest, SamePathForInputAndOutputEchoesWholeInput) {
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "in.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "in.txt"), Output());
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

TEST_F(CliTest, SymlinkOutputReplacesTargetAndKeepsLink) {
  WriteBytes(work_ / "in.txt", kInput);
  fs::create_directory(work_ / "sub");
  WriteBytes(work_ / "sub" / "real.txt", kPrevious);
  fs::create_symlink("sub/real.txt", work_ / "link.txt");
  const Outcome outcome = Run({"in.txt", "link.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(fs::is_symlink(work_ / "link.txt"));
  EXPECT_EQ(fs::read_symlink(work_ / "link.txt"), fs::path("sub/real.txt"));
  EXPECT_EQ(ReadBytes(work_ / "sub" / "real.txt"), Output());
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

TEST_F(CliTest, ExistingOutputKeepsItsMode) {
  const ScopedUmask umask(022);
  WriteBytes(work_ / "in.txt", kInput);
  WriteBytes(work_ / "out.txt", kPrevious);
  ASSERT_EQ(::chmod((work_ / "out.txt").c_str(), 0640), 0);
  const Outcome outcome = Run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), Output());
  EXPECT_EQ(ModeOf(work_ / "out.txt"), 0640u);
}

TEST_F(CliTest, NewOutputGetsModeFromUmask) {
  const ScopedUmask umask(027);
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), Output());
  EXPECT_EQ(ModeOf(work_ / "out.txt"), 0640u);
}

// Mounts a tmpfs of `size` bytes at `dir` while it lives.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const fs::path& dir, size_t size) : dir_(dir) {
    fs::create_directory(dir);
    const std::string data = "size=" + std::to_string(size);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A full file system: the run ends with the message, the output keeps its
// old content, replaced or overwritten in place, and nothing is left.
TEST_F(CliTest, FullFileSystemKeepsOldContent) {
  const ScopedTmpfs full(work_ / "full", 256 * 1024);
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteBytes(work_ / "in.txt", CrossProductInput(300));
  WriteBytes(work_ / "full" / "out.txt", kPrevious);
  WriteBytes(work_ / "full" / "linked.txt", kPrevious);
  fs::create_hard_link(work_ / "full" / "linked.txt",
                       work_ / "full" / "second.txt");
  const fs::path staging = root_ / "staging";
  fs::create_directory(staging);
  for (const std::string target : {"full/out.txt", "full/linked.txt"}) {
    SCOPED_TRACE(target);
    RunOptions options;
    options.env = {{"TMPDIR", staging.string()}};
    const Outcome outcome = Run({"in.txt", target}, options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "natjoin: " + target +
                               ": cannot write: No space left on device\n");
    const std::string content = ReadBytes(work_ / target);
    EXPECT_TRUE(content == kPrevious) << content.size() << " bytes";
    EXPECT_EQ(ReadBytes(work_ / "full" / "second.txt"), kPrevious);
    EXPECT_EQ(
        NamesIn(work_ / "full"),
        (std::vector<std::string>{"linked.txt", "out.txt", "second.txt"}));
    EXPECT_TRUE(fs::is_empty(staging));
  }
}

}  // namespace
}  // namespace natjoin::internal
