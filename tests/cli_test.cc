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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "file_bytes.h"

namespace natjoin {
namespace {

namespace fs = std::filesystem;

// What one run of the binary left behind.
struct Outcome {
  int status = -1;  // the exit status; -1 when the process did not exit
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

// A valid input, its output, and what an output file held before a run.
constexpr std::string_view kInput =
    "JOIN(A,B)\n--\nA(k int, v text)\n1,x\n2,z\n\nB(k int, w text)\n1,y\n";
// The expected output repeats kInput byte for byte, then adds an empty line and the result table.
// Key 1 is in both tables and gives 1,x,y; key 2 is only in A, so its row 2,z has no partner and
// drops out.
constexpr std::string_view kOutput =
    "JOIN(A,B)\n--\nA(k int, v text)\n1,x\n2,z\n\nB(k int, w text)\n1,y\n"
    "\nresult(k int, v text, w text)\n1,x,y\n";
// Text that no successful run here writes, so an output file still holding it was not touched.
constexpr std::string_view kPrevious = "previous output\n";

// Gives each test its own directory tree. Captured stdout and stderr go to root_, outside work_,
// so that checks on the content of work_ see only what the test and the binary put there.
class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a modifiable
    // string; root_ is set only after that has succeeded.
    std::string root =
        (fs::temp_directory_path() / "natjoin-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    work_ = root_ / "work";
    fs::create_directory(work_);
  }

  void TearDown() override {
    // The error_code overload does not throw on a failed removal, so cleanup trouble does not turn
    // into a test failure.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs the binary with `args` in work_. A `file_size_limit` makes every
  // write that would grow a file beyond that many bytes fail.
  Outcome Run(const std::vector<std::string>& args,
              rlim_t file_size_limit = RLIM_INFINITY) {
    // Capturing into files instead of pipes means nobody has to read while the child runs, so
    // output of any length cannot block it.
    const fs::path out_path = root_ / "stdout";
    const fs::path err_path = root_ / "stderr";
    // argv holds pointers into these strings, so the vector must be complete before the first
    // pointer is taken and must not change until the exec. Everything is built before the fork,
    // which leaves the child little more than system calls to make.
    std::vector<std::string> strings = {NATJOIN_BINARY};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string dir = work_.string();
    // Close-on-exec applies to these descriptors but not to the copies dup2 makes as 1 and 2, so
    // the binary does not inherit the originals as extra open files.
    const int out_fd = ::open(out_path.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Outcome outcome;
    if (out_fd < 0 || err_fd < 0) {
      ADD_FAILURE() << "cannot create the capture files";
      return outcome;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A failed setup step ends the child with 127, a status that no test here expects. _exit is
      // used because exit would run the test process's own exit handlers and flush its copied
      // stdio buffers a second time.
      if (::chdir(dir.c_str()) != 0 || ::dup2(out_fd, 1) < 0 ||
          ::dup2(err_fd, 2) < 0) {
        ::_exit(127);
      }
      // Going over RLIMIT_FSIZE raises SIGXFSZ, which kills by default. An ignored signal stays
      // ignored across exec, so the binary sees write fail with EFBIG instead. The limit also
      // covers the stderr capture file, so the expected message has to fit within it.
      if (file_size_limit != RLIM_INFINITY) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {file_size_limit, file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return outcome;
    }
    // A child killed by a signal fails WIFEXITED and leaves status at -1, which differs from every
    // expected status. The captures are read only after this wait, when the child can no longer
    // add to them.
    int wait_status = 0;
    if (::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
      outcome.status = WEXITSTATUS(wait_status);
    }
    outcome.out = ReadBytes(out_path);
    outcome.err = ReadBytes(err_path);
    return outcome;
  }

  // The names of the temporary output files left anywhere under work_.
  std::vector<std::string> LeftoverTempFiles() const {
    std::vector<std::string> found;
    // The walk is recursive because a temporary file may lie beside the real target in a
    // subdirectory, as in the symlink test, and not at the top of work_.
    for (const auto& entry : fs::recursive_directory_iterator(work_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".natjoin-")) found.push_back(name);
    }
    return found;
  }

  // Returns the permission bits with setuid, setgid and sticky, without the file type. A path that
  // cannot be examined gives 0, which fails a comparison with the modes expected here.
  static mode_t ModeOf(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  fs::path root_;
  // The working directory of each run: relative arguments resolve here, and leftovers are searched
  // for here.
  fs::path work_;
};

// Every test name holds "cli", by which ctest selects the tests of this file.
using cli = CliTest;

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
 public:
  // umask can only be read by setting it, and it returns the old mask, which the destructor puts
  // back. The binary inherits the mask through fork and exec, so the object must exist before Run
  // is called.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// An input file and the output that natjoin must write for it.
struct FileCase {
  std::string name;
  fs::path input;
  fs::path expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name for a
// parameter instead of a dump of the object.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Only directories count as cases. Missing input.txt or expected.txt is not filtered out here, so
// that the test itself fails on an incomplete case.
std::vector<FileCase> ListCases() {
  std::vector<FileCase> cases;
  for (const auto& entry : fs::directory_iterator(NATJOIN_CASES_DIR)) {
    if (!entry.is_directory()) continue;
    cases.push_back({entry.path().filename().string(),
                     entry.path() / "input.txt",
                     entry.path() / "expected.txt"});
  }
  // Directory iteration has no defined order; sorting keeps the order of the generated tests the
  // same between runs and machines.
  std::sort(
      cases.begin(), cases.end(),
      [](const FileCase& a, const FileCase& b) { return a.name < b.name; });
  return cases;
}

// For join.txt the stem is "join" and the partner is join.expected.txt. That partner has the stem
// "join.expected" and is skipped as an input of its own. An example without a partner is left out
// without a failure.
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

// GoogleTest accepts only letters, digits and underscores in parameter names, so "two-keys"
// becomes "two_keys". Names that differ only in such characters would collide, and duplicates are
// rejected. The cast is needed because isalnum is undefined for negative char values.
std::string TestName(const std::string& name) {
  std::string test_name = name;
  for (char& c : test_name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return test_name;
}

// An empty list would generate no FileCaseTest for that directory, and the loss could pass
// unnoticed; this test turns it into a failure.
TEST_F(cli, FindsCasesAndExamples) {
  EXPECT_FALSE(ListCases().empty()) << NATJOIN_CASES_DIR;
  EXPECT_FALSE(ListExamples().empty()) << NATJOIN_EXAMPLES_DIR;
}

// CliTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second testing::Test base.
class FileCaseTest : public CliTest,
                     public testing::WithParamInterface<FileCase> {};

TEST_P(FileCaseTest, WritesExpectedOutput) {
  const FileCase& c = GetParam();
  ASSERT_TRUE(fs::is_regular_file(c.input)) << c.input;
  ASSERT_TRUE(fs::is_regular_file(c.expected)) << c.expected;
  // The child changes to work_ before it opens anything, so the input path must be absolute, and
  // with it the directory macros it is built from.
  const Outcome outcome = Run({c.input.string(), "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), ReadBytes(c.expected));
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
}

// The prefix becomes part of the full test name, which is how these tests come to hold "cli".
// Separate prefixes also let a case and an example share a name.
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
  // The old content is put there first so that the test can tell a refused run from one that
  // emptied or replaced the output.
  WriteBytes(work_ / "out.txt", kPrevious);
  const Outcome outcome = Run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, std::string(c.message) + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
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
  // 2 for a wrong number of arguments, 1 when a named file or directory cannot be used.
  int status;
  const char* message;
};

// A missing input is reported as "cannot open" but a directory as "cannot read", because Linux
// lets a directory be opened for reading and fails only the read.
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
  // The failed run must not create the missing parent directory of its output.
  EXPECT_FALSE(fs::exists(work_ / "nodir"));
  EXPECT_TRUE(fs::is_empty(work_ / "indir"));
  EXPECT_TRUE(fs::is_empty(work_ / "outdir"));
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    cli, BadCommandLineTest, testing::ValuesIn(kBadCommandLines),
    [](const testing::TestParamInfo<BadCommandLine>& info) {
      return std::string(info.param.name);
    });

// On Linux every write to /dev/full fails with ENOSPC, which gives a full disk without filling
// one.
TEST_F(cli, OutputToFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "/dev/full"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "natjoin: /dev/full: cannot write: No space left on device\n");
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
}

TEST_F(cli, FailedWriteKeepsExistingOutputAndRemovesTempFile) {
  // The output is longer than the limit, the message is shorter.
  std::string input(kInput);
  // kInput has 60 bytes and the 20 rows added to table B have 150, so the echoed input alone is
  // 210 bytes against a limit of 100. The message with its newline is 47 bytes and still fits.
  for (int i = 0; i < 20; ++i) input += "2,row" + std::to_string(i) + "\n";
  WriteBytes(work_ / "in.txt", input);
  WriteBytes(work_ / "out.txt", kPrevious);
  const Outcome outcome = Run({"in.txt", "out.txt"}, 100);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "natjoin: out.txt: cannot write: File too large\n");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kPrevious);
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
}

// The output begins with the whole input, so a run that truncated the file before reading it to
// the end could not produce kOutput.
TEST_F(cli, SamePathForInputAndOutputEchoesWholeInput) {
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "in.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "in.txt"), kOutput);
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
}

TEST_F(cli, SymlinkOutputReplacesTargetAndKeepsLink) {
  WriteBytes(work_ / "in.txt", kInput);
  fs::create_directory(work_ / "sub");
  WriteBytes(work_ / "sub" / "real.txt", kPrevious);
  // The link text is relative to the directory of the link, so it leads to work_/sub/real.txt. The
  // checks below require the link to survive with the same text while the file behind it gets the
  // new content.
  fs::create_symlink("sub/real.txt", work_ / "link.txt");
  const Outcome outcome = Run({"in.txt", "link.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(fs::is_symlink(work_ / "link.txt"));
  EXPECT_EQ(fs::read_symlink(work_ / "link.txt"), fs::path("sub/real.txt"));
  EXPECT_EQ(ReadBytes(work_ / "sub" / "real.txt"), kOutput);
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
}

TEST_F(cli, ExistingOutputKeepsItsMode) {
  // Under this mask a file newly created with 0666 would get 0644, so finding 0640 afterwards
  // shows that the mode of the old file was kept.
  const ScopedUmask umask(022);
  WriteBytes(work_ / "in.txt", kInput);
  WriteBytes(work_ / "out.txt", kPrevious);
  ASSERT_EQ(::chmod((work_ / "out.txt").c_str(), 0640), 0);
  const Outcome outcome = Run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kOutput);
  EXPECT_EQ(ModeOf(work_ / "out.txt"), 0640u);
}

TEST_F(cli, NewOutputGetsModeFromUmask) {
  // 0666 without the bits of 027 is 0640. A temporary file left with the 0600 that mkstemp gives
  // would fail the check, and so would one that ignored the mask.
  const ScopedUmask umask(027);
  WriteBytes(work_ / "in.txt", kInput);
  const Outcome outcome = Run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), kOutput);
  EXPECT_EQ(ModeOf(work_ / "out.txt"), 0640u);
}

}  // namespace
}  // namespace natjoin
