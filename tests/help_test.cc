// End-to-end tests of the natjoin command line beyond a plain join: --help,
// -h and --version, the usage error, and input and output through pipes and
// /dev/stdin and /dev/stdout. Each test runs the built binary, on its own or
// in a bash pipeline, in a fresh temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command/run.h"
#include "support/file_bytes.h"
#include "support/inputs.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] = "usage: natjoin INPUT OUTPUT\n";

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory";
  }

  // Runs `script` with bash -o pipefail in the temporary directory, where
  // $NATJOIN names the binary under test.
  Outcome RunScript(const std::string& script) const {
    RunOptions options;
    options.dir = dir_;
    options.env = {{"NATJOIN", NATJOIN_BINARY}};
    return RunProgram({"bash", "-o", "pipefail", "-c", script}, options);
  }

  const TempDir temp_{"natjoin-help-"};
  const fs::path dir_ = temp_.path();
};

struct ArgsCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST_F(CommandLineTest, OptionsAndUsage) {
  const std::string version =
      std::string("natjoin ") + NATJOIN_VERSION_STRING + "\n";
  const std::string help = HelpText();
  const std::string no_file = ": cannot open: No such file or directory\n";
  const ArgsCase cases[] = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--version"}, 0, version, ""},
      {{}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
      {{"-"}, 2, "", kUsage},
      {{"--bogus"}, 2, "", kUsage},
      {{"-help"}, 2, "", kUsage},
      {{"--HELP"}, 2, "", kUsage},
      {{"-v"}, 2, "", kUsage},
      {{"--version "}, 2, "", kUsage},
      {{"--version=1"}, 2, "", kUsage},
      // With two arguments or more, every argument is a path.
      {{"--help", "out.txt"}, 1, "", "natjoin: --help" + no_file},
      {{"--version", "-h"}, 1, "", "natjoin: --version" + no_file},
      {{"missing.txt", "--help", "--version"},
       1,
       "",
       "natjoin: missing.txt" + no_file},
  };
  for (const ArgsCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " [" + arg + "]";
    SCOPED_TRACE("args:" + shown);
    const Outcome o = RunNatjoin(dir_, c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // No run above may have written a file named as an argument.
  EXPECT_FALSE(fs::exists(dir_ / "out.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "-h"));
}

// The help names the usage line first and then every option, each with what
// it does, and ends with a line end.
TEST(HelpTextTest, NamesUsageAndEveryOption) {
  const std::string help = HelpText();
  EXPECT_TRUE(help.starts_with(kUsage)) << help;
  EXPECT_TRUE(help.ends_with("\n")) << help;
  EXPECT_NE(help.find("\n  -h, --help   print this help and exit\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("\n  --version    print the version and exit\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("natjoin(1)"), std::string::npos) << help;
}

struct PipeCase {
  const char* name;
  std::string input;   // written to in.txt
  std::string script;  // run with $NATJOIN set
  int status;
  std::string out;
  std::string err;
};

TEST_F(CommandLineTest, StandardStreamsAndPipes) {
  const std::string emp_dept_output = EmpDeptOutput();
  const std::string crlf_input = WithCrLf(kEmpDeptInput);
  const PipeCase cases[] = {
      {"pipe in, pipe out", kEmpDeptInput,
       "cat in.txt | \"$NATJOIN\" /dev/stdin /dev/stdout | cat", 0,
       emp_dept_output, ""},
      {"redirected stdin and stdout", kEmpDeptInput,
       "\"$NATJOIN\" /dev/stdin /dev/stdout <in.txt", 0, emp_dept_output, ""},
      {"pipe in, file out", kEmpDeptInput,
       "cat in.txt | \"$NATJOIN\" /dev/stdin out.txt && cat out.txt", 0,
       emp_dept_output, ""},
      {"CR LF through a pipe", crlf_input,
       "cat in.txt | \"$NATJOIN\" /dev/stdin /dev/stdout | cat", 0,
       emp_dept_output, ""},
      {"error on a piped input", "JOIN\n",
       "cat in.txt | \"$NATJOIN\" /dev/stdin /dev/stdout | cat", 1, "",
       "natjoin: /dev/stdin:1: the query line is shorter than 5 characters\n"},
      {"output appended after earlier text on stdout", kEmpDeptInput,
       "{ echo before; \"$NATJOIN\" in.txt /dev/stdout; } >out.txt;"
       " s=$?; cat out.txt; exit $s",
       0, "before\n" + emp_dept_output, ""},
      {"help to a full device", "", "\"$NATJOIN\" --help >/dev/full", 1, "",
       "natjoin: cannot write to standard output\n"},
      {"the error leaves the output file alone",
       "JOIN(A)\n--\nA(a int b text)\n",
       "echo kept >out.txt; cat in.txt | \"$NATJOIN\" /dev/stdin out.txt;"
       " s=$?; cat out.txt; exit $s",
       1, "kept\n",
       "natjoin: /dev/stdin:3: the table header has 3 names but 1 type\n"},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir_ / "in.txt", c.input);
    const Outcome o = RunScript(c.script);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// An input larger than a pipe's buffer must be read to its end before the
// join, and the whole echo must come out of the output pipe.
TEST_F(CommandLineTest, LargeInputThroughPipes) {
  std::string input = "JOIN(A,B)\n--\nA(k int, v text)\n";
  for (int i = 0; i < 20000; ++i) {
    input += std::to_string(i) + ",value" + std::to_string(i) + "\n";
  }
  input += "\nB(k int, w text)\n19999,last\n7,seven\n";
  WriteBytes(dir_ / "in.txt", input);
  const Outcome o =
      RunScript("cat in.txt | \"$NATJOIN\" /dev/stdin /dev/stdout | cat");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, input +
                       "\nresult(k int, v text, w text)\n"
                       "7,value7,seven\n"
                       "19999,value19999,last\n");
}

}  // namespace
}  // namespace natjoin::internal
