// The natjoin binary writing to its standard output named as a path: every
// spelling of it writes through the descriptor the caller gave, a closed
// pipe ends the run by SIGPIPE, and an input written over through standard
// output is read whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_fixture.h"
#include "support/file_bytes.h"
#include "support/inputs.h"
#include "support/run_binary.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

// Everything readable from `fd` without waiting.
std::string ReadAvailable(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// Regression: standard output named otherwise than /dev/stdout (//dev/stdout,
// /dev/./stdout, /proc/.../fd/1, a link app.log -> /dev/stdout) was resolved
// by the text of the /proc link: with standard output a pipe or a socket the
// run failed, with a regular file that file was replaced (losing what the
// caller wrote before and after), and with a deleted file a new file named
// "... (deleted)" appeared. Every spelling now writes through standard
// output, where the caller's bytes around the output stay.
TEST_F(CliTest, EverySpellingOfStandardOutputWritesThroughIt) {
  WriteBytes(work_ / "in.txt", kInput);
  fs::create_symlink("/dev/stdout", work_ / "app.log");
  enum Kind { kFile, kDeletedFile, kPipe, kSocket };
  for (const Kind kind : {kFile, kDeletedFile, kPipe, kSocket}) {
    int fds[2] = {-1, -1};  // the child's standard output, its reader
    if (kind == kPipe) {
      ASSERT_EQ(::pipe(fds), 0);
      std::swap(fds[0], fds[1]);
    } else if (kind == kSocket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    const std::string held =
        kind == kPipe || kind == kSocket ? "" : std::to_string(kind);
    for (const std::string& name :
         {std::string("/dev/stdout"), std::string("//dev/stdout"),
          std::string("/dev/./stdout"), std::string("/dev/fd/1"),
          std::string("/proc/self/fd/1"), std::string("/proc/thread-self/fd/1"),
          std::string("app.log"), std::string("/proc/PARENT")}) {
      SCOPED_TRACE(std::to_string(kind) + " " + name);
      if (kind == kFile || kind == kDeletedFile) {
        fds[0] = ::open((root_ / "caller.txt").c_str(),
                        O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fds[0], 0);
        ASSERT_EQ(::write(fds[0], "header\n", 7), 7);
        if (kind == kDeletedFile) fs::remove(root_ / "caller.txt");
      }
      // The parent's own descriptor of the same output, as /proc/$$/fd/1.
      const std::string path = name == "/proc/PARENT"
                                   ? "/proc/" + std::to_string(::getpid()) +
                                         "/fd/" + std::to_string(fds[0])
                                   : name;
      RunOptions options;
      options.stdout_fd = fds[0];
      const Outcome outcome = Run({"in.txt", path}, options);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
      if (kind == kFile || kind == kDeletedFile) {
        ASSERT_EQ(::write(fds[0], "trailer\n", 8), 8);
        std::string written(1000, '\0');
        const ssize_t n = ::pread(fds[0], written.data(), written.size(), 0);
        written.resize(n < 0 ? 0 : static_cast<size_t>(n));
        EXPECT_EQ(written, "header\n" + Output() + "trailer\n");
        ::close(fds[0]);
      } else {
        EXPECT_EQ(ReadAvailable(fds[1]), Output());
      }
      EXPECT_EQ(NamesIn(work_),
                (std::vector<std::string>{"app.log", "in.txt"}));
      fs::remove(root_ / "caller.txt");
    }
    if (kind == kPipe || kind == kSocket) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
}

// Standard output a pipe whose reader has gone: the run ends by SIGPIPE, as
// any Unix filter does, and prints nothing.
TEST_F(CliTest, ClosedPipeEndsTheRunBySigpipe) {
  WriteBytes(work_ / "in.txt", kInput);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  RunOptions options;
  options.stdout_fd = fds[1];
  const Outcome outcome = Run({"in.txt", "/dev/stdout"}, options);
  ::close(fds[1]);
  EXPECT_EQ(outcome.signal, SIGPIPE);
  EXPECT_EQ(outcome.err, "");
}

// Regression: an input that the run also writes to through standard output
// (`natjoin in.txt /dev/stdout 1<>in.txt`) was mapped, so its rows were read
// after the output had overwritten them; the echo of a CR LF input is
// shorter than the input, and the run crashed or wrote a wrong result.
TEST_F(CliTest, InputWrittenOverThroughStandardOutput) {
  const std::string input = WithCrLf(CrossProductInput(600));
  WriteBytes(work_ / "copy.txt", input);
  ASSERT_EQ(Run({"copy.txt", "expected.txt"}).status, 0);
  WriteBytes(work_ / "in.txt", input);
  const int fd = ::open((work_ / "in.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunOptions options;
  options.stdout_fd = fd;
  const Outcome outcome = Run({"in.txt", "/dev/stdout"}, options);
  ::close(fd);
  EXPECT_EQ(outcome.status, 0) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(ReadBytes(work_ / "in.txt") == ReadBytes(work_ / "expected.txt"));
}

}  // namespace
}  // namespace natjoin::internal
