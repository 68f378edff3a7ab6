// End-to-end tests of the natjoin binary. Every directory under tests/cases
// holds an input.txt and the expected.txt that natjoin must write for it;
// every examples/NAME.txt with an examples/NAME.expected.txt is checked the
// same way. Bad inputs and unusable paths are checked for their exact
// message, their exit status, an untouched output file and no temporary file
// left behind.
//
// Each test runs the binary in a fresh temporary directory, with relative
// paths, so that messages can be compared as literal strings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/inputs.h"
#include "support/run_binary.h"
#include "support/sanitizer.h"
#include "support/scoped_state.h"
#include "support/temp_dir.h"

namespace natjoin {
namespace {

namespace fs = std::filesystem;

// A valid input, and what an output file held before a run.
constexpr std::string_view kInput =
    "JOIN(A,B)\n--\nA(k int, v text)\n1,x\n2,z\n\nB(k int, w text)\n1,y\n";
constexpr std::string_view kPrevious = "previous output\n";

// The output for kInput: the echo, then the result table.
std::string Output() {
  return std::string(kInput) + "\nresult(k int, v text, w text)\n1,x,y\n";
}

// The cross product of a table of `rows` text values and one of `rows`
// numbers, `rows` * `rows` result rows of about 10 bytes. `tag` goes into
// every text value, so that inputs with different tags give different
// outputs.
std::string CrossProductInput(int rows, const std::string& tag = "a") {
  std::string input = "JOIN(A,B)\n--\nA(a text)\n";
  for (int i = 0; i < rows; ++i) input += tag + std::to_string(i) + "\n";
  input += "\nB(b int)\n";
  for (int i = 0; i < rows; ++i) input += std::to_string(i) + "\n";
  return input;
}

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "cannot make a temporary directory";
    fs::create_directory(work_);
  }

  // Starts the binary with `args` in work_.
  std::unique_ptr<Child> Start(const std::vector<std::string>& args,
                               const RunOptions& options = {}) const {
    return StartNatjoin(work_, args, options);
  }

  Outcome Run(const std::vector<std::string>& args,
              const RunOptions& options = {}) const {
    return RunNatjoin(work_, args, options);
  }

  // Starts the binary with `args`, sends it `signal_number` after `delay`
  // microseconds, and waits for the end.
  Outcome KillAfter(const std::vector<std::string>& args,
                    const RunOptions& options, int signal_number,
                    int64_t delay) const {
    const std::unique_ptr<Child> child = Start(args, options);
    ::usleep(static_cast<useconds_t>(delay));
    ::kill(child->pid(), signal_number);
    return child->Wait();
  }

  // A run to interrupt: its complete output, and moments from its start to a
  // quarter past its end, in microseconds.
  struct FullRun {
    std::string output;
    std::uniform_int_distribution<int64_t> delay;
  };

  // Writes in.txt, whose output is a few MB, and times one run of it.
  void RunInFull(FullRun* run) const {
    WriteBytes(work_ / "in.txt", CrossProductInput(600));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run({"in.txt", "new.txt"}).status, 0);
    const int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start)
            .count();
    run->output = ReadBytes(work_ / "new.txt");
    run->delay = std::uniform_int_distribution<int64_t>(0, micros * 5 / 4);
  }

  const TempDir temp_{"natjoin-cli-"};
  const fs::path root_ = temp_.path();
  const fs::path work_ = root_ / "work";
};

// Every test name holds "cli", by which ctest selects the tests of this file.
using cli = CliTest;

// An input file and the output that natjoin must write for it.
struct FileCase {
  std::string name;
  fs::path input;
  fs::path expected;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::vector<FileCase> ListCases() {
  std::vector<FileCase> cases;
  for (const auto& entry : fs::directory_iterator(NATJOIN_CASES_DIR)) {
    if (!entry.is_directory()) continue;
    cases.push_back({entry.path().filename().string(),
                     entry.path() / "input.txt",
                     entry.path() / "expected.txt"});
  }
  std::sort(
      cases.begin(), cases.end(),
      [](const FileCase& a, const FileCase& b) { return a.name < b.name; });
  return cases;
}

std::vector<FileCase> ListExamples() {
  constexpr std::string_view kSuffix = ".expected";
  std::vector<FileCase> examples;
  for (const auto& entry : fs::directory_iterator(NATJOIN_EXAMPLES_DIR)) {
    const fs::path& path = entry.path();
    const std::string stem = path.stem().string();
    if (!entry.is_regular_file() || path.extension() != ".txt" ||
        stem.ends_with(kSuffix)) {
      continue;
    }
    const fs::path expected =
        path.parent_path() / (stem + std::string(kSuffix) + ".txt");
    if (fs::exists(expected)) examples.push_back({stem, path, expected});
  }
  std::sort(
      examples.begin(), examples.end(),
      [](const FileCase& a, const FileCase& b) { return a.name < b.name; });
  return examples;
}

std::string TestName(const std::string& name) {
  std::string test_name = name;
  for (char& c : test_name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return test_name;
}

TEST_F(cli, FindsCasesAndExamples) {
  EXPECT_FALSE(ListCases().empty()) << NATJOIN_CASES_DIR;
  EXPECT_FALSE(ListExamples().empty()) << NATJOIN_EXAMPLES_DIR;
}

class FileCaseTest : public CliTest,
                     public testing::WithParamInterface<FileCase> {};

TEST_P(FileCaseTest, WritesExpectedOutput) {
  const FileCase& c = GetParam();
  ASSERT_TRUE(fs::is_regular_file(c.input)) << c.input;
  ASSERT_TRUE(fs::is_regular_file(c.expected)) << c.expected;
  const Outcome outcome = Run({c.input.string(), "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), ReadBytes(c.expected));
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(cli_cases, FileCaseTest,
                         testing::ValuesIn(ListCases()),
                         [](const testing::TestParamInfo<FileCase>& info) {
                           return TestName(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(cli_examples, FileCaseTest,
                         testing::ValuesIn(ListExamples()),
                         [](const testing::TestParamInfo<FileCase>& info) {
                           return TestName(info.param.name);
                         });

// An input that natjoin refuses, and the line it prints for it. The input is
// run as in.txt with the output out.txt.
struct BadInput {
  const char* name;
  std::string_view input;
  const char* message;
};

const BadInput kBadInputs[] = {
    {"QueryShorterThanFive", "JOIN\n--\nA(k int)\n1\n",
     "natjoin: in.txt:1: the query line is shorter than 5 characters"},
    {"HeaderWithoutParenthesis", "JOIN(A)\n--\nA k int\n1\n",
     "natjoin: in.txt:3: expected a table header line with '('"},
    {"TwoEmptyLinesBetweenBlocks",
     "JOIN(A,B)\n--\nA(k int)\n1\n\n\nB(k int)\n1\n",
     "natjoin: in.txt:6: expected a table header line, found an empty line"},
    {"FewerBlocksThanNamed", "JOIN(A,B,C)\n--\nA(k int)\n1\n\nB(k int)\n2\n\n",
     "natjoin: in.txt:9: the query names 3 tables but the input holds 2"},
    {"HeaderWithEmptyAttributeText", "JOIN(A)\n--\nA()\n1\n",
     "natjoin: in.txt:3: the table header has no attribute name"},
    {"HeaderWithTypeOnly", "JOIN(A)\n--\nA(int)\n1\n",
     "natjoin: in.txt:3: the table header has no attribute name"},
    {"HeaderWithFewerTypesThanNames", "JOIN(A)\n--\nA(a int b)\n1,2\n",
     "natjoin: in.txt:3: the table header has 2 names but 1 type"},
    {"RowWithTooManyValues", "JOIN(A)\n--\nA(a int, b int)\n1,2\n1,2,3\n",
     "natjoin: in.txt:5: the row has 3 values but table \"A\" has 2 "
     "attributes"},
    {"RowWithTooFewValues", "JOIN(A)\n--\nA(a int, b int)\n1\n",
     "natjoin: in.txt:4: the row has 1 value but table \"A\" has 2 "
     "attributes"},
    {"FirstEntryNamesNoTable", "JOIN(X,A)\n--\nA(k int)\n1\n\nB(k int)\n1\n",
     "natjoin: in.txt:1: no table named \"X\" among the tables read"},
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public CliTest,
                     public testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, FailsWithMessageAndKeepsOutput) {
  const BadInput& c = GetParam();
  WriteBytes(work_ / "in.txt", c.input);
  WriteBytes(work_ / "out.txt", kPrevious);
  const Outcome outcome = Run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, std::string(c.message) + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(cli, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& info) {
                           return std::string(info.param.name);
                         });

// A command line that natjoin refuses, run in a directory holding the valid
// input in.txt, an existing out.txt and the empty directories indir and
// outdir.
struct BadCommandLine {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
};

const BadCommandLine kBadCommandLines[] = {
    {"NoArguments", {}, 2, "usage: natjoin INPUT OUTPUT"},
    {"OneArgument", {"in.txt"}, 2, "usage: natjoin INPUT OUTPUT"},
    {"MissingInput",
     {"missing.txt", "out.txt"},
     1,
     "natjoin: missing.txt: cannot open: No such file or directory"},
    {"InputIsDirectory",
     {"indir", "out.txt"},
     1,
     "natjoin: indir: cannot read: Is a directory"},
    {"OutputInMissingDirectory",
     {"in.txt", "nodir/out.txt"},
     1,
     "natjoin: nodir/out.txt: cannot write: No such file or directory"},
    {"OutputIsDirectory",
     {"in.txt", "outdir"},
     1,
     "natjoin: outdir: cannot write: Is a directory"},
};

void PrintTo(const BadCommandLine& c, std::ostream* os) { *os << c.name; }

class BadCommandLineTest : public CliTest,
                           public testing::WithParamInterface<BadCommandLine> {
};

TEST_P(BadCommandLineTest, FailsWithMessageAndChangesNothing) {
  const BadCommandLine& c = GetParam();
  WriteBytes(work_ / "in.txt", kInput);
  WriteBytes(work_ / "out.txt", kPrevious);
  fs::create_directory(work_ / "indir");
  fs::create_directory(work_ / "outdir");
  const Outcome outcome = Run(c.args);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.err, std::string(c.message) + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(ReadBytes(work_ / "in.txt"), kInput);
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kPrevious);
  EXPECT_FALSE(fs::exists(work_ / "nodir"));
  EXPECT_TRUE(fs::is_empty(work_ / "indir"));
  EXPECT_TRUE(fs::is_empty(work_ / "outdir"));
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    cli, BadCommandLineTest, testing::ValuesIn(kBadCommandLines),
    [](const testing::TestParamInfo<BadCommandLine>& info) {
      return std::string(info.param.name);
    });

TEST_F(cli, OutputToFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "/dev/full"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "natjoin: /dev/full: cannot write: No space left on device\n");
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

TEST_F(cli, FailedWriteKeepsExistingOutputAndRemovesTempFile) {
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

TEST_F(cli, SamePathForInputAndOutputEchoesWholeInput) {
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "in.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "in.txt"), Output());
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

TEST_F(cli, SymlinkOutputReplacesTargetAndKeepsLink) {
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

TEST_F(cli, ExistingOutputKeepsItsMode) {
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

TEST_F(cli, NewOutputGetsModeFromUmask) {
  const ScopedUmask umask(027);
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), Output());
  EXPECT_EQ(ModeOf(work_ / "out.txt"), 0640u);
}

// The sorted names in `dir`.
std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
TEST_F(cli, EverySpellingOfStandardOutputWritesThroughIt) {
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
TEST_F(cli, ClosedPipeEndsTheRunBySigpipe) {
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
TEST_F(cli, InputWrittenOverThroughStandardOutput) {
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

// Regression: a file the user may write, in a directory where the user may
// not create files, was refused ("cannot write: Permission denied", naming
// the file), and the replacement made the user the owner of another user's
// file. Each case runs as user 65534 on work_/d/out.txt; the owner and mode
// of out.txt must stay, and no temporary file may be left in d or $TMPDIR.
// That user runs a copy of the binary in root_: the build may sit where only
// its owner can go (a home of mode 700; regression: the test failed there).
TEST_F(cli, PermissionCasesAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  struct Case {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    bool file_exists;
    uid_t file_owner;
    mode_t file_mode;
    bool staging_usable;  // whether $TMPDIR lets the user create files
    int status;
    std::string message;  // "STAGING" stands for the $TMPDIR path
  };
  const Case cases[] = {
      {"own file in a root directory", 0, 0755, true, kNobody, 0644, true, 0,
       ""},
      {"another user's world-writable file in a sticky directory", 0, 01777,
       true, 0, 0666, true, 0, ""},
      {"another user's writable file in the user's directory", kNobody, 0755,
       true, 0, 0666, true, 0, ""},
      {"new file in a root directory", 0, 0755, false, 0, 0, true, 1,
       "natjoin: d/out.txt: cannot create a file in d: Permission denied\n"},
      {"another user's read-only file", kNobody, 0755, true, 0, 0644, true, 1,
       "natjoin: d/out.txt: cannot write: Permission denied\n"},
      {"root directory and a closed $TMPDIR", 0, 0755, true, kNobody, 0644,
       false, 1,
       "natjoin: d/out.txt: cannot create a file in d: Permission denied, nor "
       "in STAGING: Permission denied\n"},
  };
  fs::permissions(root_, static_cast<fs::perms>(0755));
  const fs::path binary = root_ / "natjoin";
  fs::copy_file(NATJOIN_BINARY, binary);
  fs::permissions(binary, static_cast<fs::perms>(0755));
  RunOptions as_nobody;
  as_nobody.as_nobody = true;
  if (RunProgram({binary.string(), "--version"}, as_nobody).status != 0) {
    GTEST_SKIP() << "user " << kNobody << " cannot run " << binary;
  }
  WriteBytes(work_ / "in.txt", kInput);
  fs::permissions(work_ / "in.txt", static_cast<fs::perms>(0644));
  const fs::path staging = root_ / "staging";
  const fs::path d = work_ / "d";
  const fs::path out = d / "out.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d);
    fs::remove_all(staging);
    fs::create_directory(staging);
    ASSERT_EQ(::chmod(staging.c_str(), c.staging_usable ? 01777 : 0755), 0);
    fs::create_directory(d);
    if (c.file_exists) {
      WriteBytes(out, kPrevious);
      ASSERT_EQ(::chown(out.c_str(), c.file_owner, c.file_owner), 0);
      ASSERT_EQ(::chmod(out.c_str(), c.file_mode), 0);
    }
    ASSERT_EQ(::chown(d.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.dir_mode), 0);
    RunOptions options = as_nobody;
    options.dir = work_;
    options.env = {{"TMPDIR", staging.string()}};
    const Outcome outcome =
        RunProgram({binary.string(), "in.txt", "d/out.txt"}, options);
    std::string message = c.message;
    const size_t at = message.find("STAGING");
    if (at != std::string::npos) message.replace(at, 7, staging.string());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, message);
    if (c.file_exists) {
      EXPECT_EQ(ReadBytes(out),
                c.status == 0 ? Output() : std::string(kPrevious));
      struct stat st;
      ASSERT_EQ(::stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.file_owner);
      EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(staging));
  }
}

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
TEST_F(cli, CatchableSignalsLeaveNoTemporaryFile) {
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

// SIGXFSZ ends a run that exceeds the file size limit (ulimit -f): the old
// content stays and no temporary file is left, with /proc or without.
TEST_F(cli, FileSizeSignalLeavesOldContentAndNoTemporaryFile) {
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
      EXPECT_EQ(outcome.signal, SIGXFSZ);
      const std::string content = ReadBytes(work_ / target);
      EXPECT_TRUE(content == kPrevious) << content.size() << " bytes";
      EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
      EXPECT_TRUE(fs::is_empty(staging));
    }
  }
}

// SIGKILL at any moment of a large write leaves the old content or the new
// one, byte for byte, never a mix.
TEST_F(cli, SigkillLeavesOldOrNewContent) {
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
TEST_F(cli, InPlaceRunWaitsForTheLockOnTheFile) {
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
TEST_F(cli, ConcurrentRunsLeaveOneCompleteOutput) {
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
TEST_F(cli, FullFileSystemKeepsOldContent) {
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

// Regression: messages copied names and paths byte for byte, so escape
// sequences reached the terminal, a 1 MB table name made a 1 MB line and a
// line feed in a path split the message.
TEST_F(cli, MessagesQuoteNamesAndPathsPrintably) {
  struct Case {
    const char* name;
    std::string input_path;
    std::string input;
    std::string output_path;
    std::string message;
  };
  const Case cases[] = {
      {"escape sequences in a table name", "in.txt",
       "JOIN(A)\n--\nT\x1b[2J\x1b[31mRED\r(a int, b int)\n1\n", "out.txt",
       "natjoin: in.txt:4: the row has 1 value but table "
       "\"T\\x1b[2J\\x1b[31mRED\\r\" has 2 attributes"},
      {"control bytes in a join-list entry", "in.txt",
       std::string("JOIN(X\a\0Y,A)\n--\nA(k int)\n1\n\nB(k int)\n1\n", 38),
       "out.txt",
       "natjoin: in.txt:1: no table named \"X\\x07\\x00Y\" among the tables "
       "read"},
      {"a table name of 1 MB", "in.txt",
       "JOIN(A)\n--\n" + std::string(1 << 20, 'N') + "(a int, b int)\n1\n",
       "out.txt",
       "natjoin: in.txt:4: the row has 1 value but table \"" +
           std::string(64, 'N') + "\"... has 2 attributes"},
      {"a line feed in the output path", "in.txt", std::string(kInput),
       "no\ndir/out.txt",
       "natjoin: \"no\\ndir/out.txt\": cannot write: No such file or "
       "directory"},
      {"an escape sequence in the input path", "in\x1b[2J.txt", "JOIN\n",
       "out.txt",
       "natjoin: \"in\\x1b[2J.txt\":1: the query line is shorter than 5 "
       "characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(work_ / c.input_path, c.input);
    WriteBytes(work_ / "out.txt", kPrevious);
    const Outcome outcome = Run({c.input_path, c.output_path});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.message + "\n");
    EXPECT_EQ(ReadBytes(work_ / "out.txt"), kPrevious);
    fs::remove(work_ / c.input_path);
  }
}

}  // namespace
}  // namespace natjoin
