// Runs of the natjoin binary that end early or overlap: a signal at any
// moment of a large write, the file size limit, and runs writing one output
// at once. The output is always its old content or a complete new one, and
// no temporary file is left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_fixture.h"
#include "support/file_bytes.h"
#include "support/run_binary.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

// Whether runs can hide /proc, which makes temporary files named from their
// creation on (an unnamed file can only be named through /proc).
bool CanHideProc() {
  // The runtime of a sanitizer build reads its options and checks for leaks
  // through /proc.
  if (kAddressSanitizer) return false;
  RunOptions options;
  options.without_proc = true;
  return RunProgram({"true"}, options).status == 0;
}

// Regression: a run ended by SIGINT, SIGTERM or SIGHUP while writing left a
// partial ".natjoin-XXXXXX" beside the output, and one ended while it copied
// an output in place left that output half new and half old. Each signal is
// sent at random moments of a run that writes a few MB, to an output
// replaced by rename and to one overwritten in place (it has a second link),
// with /proc and, where it can be hidden, without: no temporary file is
// left, beside the output or in $TMPDIR, and the output is always the old
// content or the new one.
TEST_F(CliTest, CatchableSignalsLeaveNoTemporaryFile) {
  FullRun full;
  ASSERT_NO_FATAL_FAILURE(RunInFull(&full));
  const fs::path staging = root_ / "staging";
  fs::create_directory(staging);
  WriteBytes(work_ / "linked.txt", kPrevious);
  fs::create_hard_link(work_ / "linked.txt", work_ / "second.txt");
  std::mt19937 random(12345);
  for (const bool without_proc : {false, true}) {
    if (without_proc && !CanHideProc()) continue;
    for (const char* target : {"out.txt", "linked.txt"}) {
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        for (int i = 0; i < 4; ++i) {
          SCOPED_TRACE(std::string(target) + " signal " +
                       std::to_string(signal_number) + " run " +
                       std::to_string(i) +
                       (without_proc ? " without /proc" : ""));
          WriteBytes(work_ / target, kPrevious);
          RunOptions options;
          options.env = {{"TMPDIR", staging.string()}};
          options.without_proc = without_proc;
          const Outcome outcome = KillAfter({"in.txt", target}, options,
                                            signal_number, full.delay(random));
          EXPECT_TRUE(outcome.signal == signal_number || outcome.status == 0)
              << "status " << outcome.status << ", signal " << outcome.signal
              << ", " << outcome.err;
          const std::string content = ReadBytes(work_ / target);
          EXPECT_TRUE(content == kPrevious || content == full.output)
              << content.size() << " bytes";
          EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
          EXPECT_TRUE(fs::is_empty(staging));
        }
      }
    }
  }
}

// A run that exceeds the file size limit (ulimit -f) with SIGXFSZ at its
// default action reports it: the old content stays and no temporary file is
// left, with /proc or without. Regression: SIGXFSZ ended the process with
// no message (status 153).
TEST_F(CliTest, FileSizeLimitIsOneMessageAndLeavesOldContent) {
  WriteBytes(work_ / "in.txt", CrossProductInput(300));
  const fs::path staging = root_ / "staging";
  fs::create_directory(staging);
  WriteBytes(work_ / "out.txt", kPrevious);
  WriteBytes(work_ / "linked.txt", kPrevious);
  fs::create_hard_link(work_ / "linked.txt", work_ / "second.txt");
  for (const bool without_proc : {false, true}) {
    if (without_proc && !CanHideProc()) continue;
    for (const char* target : {"out.txt", "linked.txt"}) {
      SCOPED_TRACE(std::string(target) +
                   (without_proc ? " without /proc" : ""));
      RunOptions options;
      options.file_size_limit = 100000;
      options.file_size_signal = true;
      options.env = {{"TMPDIR", staging.string()}};
      options.without_proc = without_proc;
      const Outcome outcome = Run({"in.txt", target}, options);
      EXPECT_EQ(outcome.status, 1) << "signal " << outcome.signal;
      EXPECT_EQ(outcome.err, std::string("natjoin: ") + target +
                                 ": cannot write: File too large\n");
      const std::string content = ReadBytes(work_ / target);
      EXPECT_TRUE(content == kPrevious) << content.size() << " bytes";
      EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
      EXPECT_TRUE(fs::is_empty(staging));
    }
  }
}

// SIGKILL at any moment of a large write leaves the old content or the new
// one, byte for byte, never a mix.
TEST_F(CliTest, SigkillLeavesOldOrNewContent) {
  FullRun full;
  ASSERT_NO_FATAL_FAILURE(RunInFull(&full));
  std::mt19937 random(54321);
  int old_seen = 0;
  int new_seen = 0;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    WriteBytes(work_ / "out.txt", kPrevious);
    KillAfter({"in.txt", "out.txt"}, {}, SIGKILL, full.delay(random));
    const std::string content = ReadBytes(work_ / "out.txt");
    old_seen += content == kPrevious;
    new_seen += content == full.output;
    EXPECT_TRUE(content == kPrevious || content == full.output)
        << content.size() << " bytes";
  }
  std::cout << "old content " << old_seen << " times, new " << new_seen
            << " times\n";
}

// True when some process waits for a lock on the file at `path`: /proc/locks
// shows a blocked request ("->") on its inode.
bool SomeoneWaitsToLock(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::string inode = ":";
  inode += std::to_string(st.st_ino);
  inode += " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Regression: runs writing one file in place copied over each other, so the
// file could end as a mix of their outputs. A run takes a lock on the file
// before it writes a byte of it: while the test holds that lock, the run
// waits and the old content stays; once the lock is released, the run
// writes its output.
TEST_F(CliTest, InPlaceRunWaitsForTheLockOnTheFile) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks";
  WriteBytes(work_ / "in.txt", kInput);
  WriteBytes(work_ / "linked.txt", kPrevious);
  fs::create_hard_link(work_ / "linked.txt", work_ / "second.txt");
  const int fd = ::open((work_ / "linked.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  const std::unique_ptr<Child> child = Start({"in.txt", "linked.txt"});
  // Until the run either waits for the lock or ends.
  bool waiting = false;
  for (;;) {
    waiting = SomeoneWaitsToLock(work_ / "linked.txt");
    siginfo_t ended = {};
    ::waitid(P_PID, static_cast<id_t>(child->pid()), &ended,
             WEXITED | WNOHANG | WNOWAIT);
    if (waiting || ended.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting) << "the run did not wait for the lock on the file";
  EXPECT_EQ(ReadBytes(work_ / "linked.txt"), kPrevious);
  ::close(fd);
  const Outcome outcome = child->Wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "linked.txt"), Output());
}

// Many runs writing the same output at once, each with its own input: the
// output is one of the complete outputs, and nothing else is left.
TEST_F(CliTest, ConcurrentRunsLeaveOneCompleteOutput) {
  constexpr int kRuns = 8;
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) {
    const std::string input = std::string("in") + std::to_string(i) + ".txt";
    WriteBytes(work_ / input,
               CrossProductInput(250, std::string("r") + std::to_string(i)));
    ASSERT_EQ(Run({input, "expected.txt"}).status, 0);
    expected.push_back(ReadBytes(work_ / "expected.txt"));
  }
  fs::remove(work_ / "expected.txt");
  WriteBytes(work_ / "out.txt", kPrevious);
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kRuns; ++i) {
    children.push_back(
        Start({std::string("in") + std::to_string(i) + ".txt", "out.txt"}));
  }
  for (const std::unique_ptr<Child>& child : children) {
    const Outcome outcome = child->Wait();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
  }
  const std::string content = ReadBytes(work_ / "out.txt");
  EXPECT_NE(std::find(expected.begin(), expected.end(), content),
            expected.end())
      << content.size() << " bytes";
  std::vector<std::string> names = {"out.txt"};
  for (int i = 0; i < kRuns; ++i) {
    names.push_back(std::string("in") + std::to_string(i) + ".txt");
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(NamesIn(work_), names);
}

}  // namespace
}  // namespace natjoin::internal
