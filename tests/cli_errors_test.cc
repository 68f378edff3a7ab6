// Inputs and command lines that the natjoin binary refuses: the exact
// message, printable whatever the names and paths hold, the exit status, an
// untouched output file and no temporary file left behind. Each test runs
// the binary in a fresh temporary directory, with relative paths, so that
// messages can be compared as literal strings.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/cli_fixture.h"
#include "support/file_bytes.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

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

INSTANTIATE_TEST_SUITE_P(All, BadInputTest, testing::ValuesIn(kBadInputs),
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
    All, BadCommandLineTest, testing::ValuesIn(kBadCommandLines),
    [](const testing::TestParamInfo<BadCommandLine>& info) {
      return std::string(info.param.name);
    });

// Regression: messages copied names and paths byte for byte, so escape
// sequences reached the terminal, a 1 MB table name made a 1 MB line and a
// line feed in a path split the message.
TEST_F(CliTest, MessagesQuoteNamesAndPathsPrintably) {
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
}  // namespace natjoin::internal
