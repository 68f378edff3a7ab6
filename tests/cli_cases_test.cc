// End-to-end cases of the natjoin binary. Every directory under tests/cases
// holds an input.txt and the expected.txt that natjoin must write for it;
// every examples/NAME.txt with an examples/NAME.expected.txt is checked the
// same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// An input file and the output that natjoin must write for it.
struct FileCase {
  std::string name;
  fs::path input;
  fs::path expected;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter as its name
// rather than as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Doesn't check that the two files exist: a case directory lacking one still becomes a test, which
// then fails at its ASSERT_TRUE lines instead of being dropped.
std::vector<FileCase> ListCases() {
  std::vector<FileCase> cases;
  for (const auto& entry : fs::directory_iterator(NATJOIN_CASES_DIR)) {
    if (!entry.is_directory()) continue;
    cases.push_back({entry.path().filename().string(),
                     entry.path() / "input.txt",
                     entry.path() / "expected.txt"});
  }
  // Directory iteration has no specified order, so sorting keeps the order of the tests the same
  // from run to run.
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
    // The stem drops only the last extension: "a.expected.txt" has the stem "a.expected" and is
    // skipped here, so an expected output is never run as an input.
    if (!entry.is_regular_file() || path.extension() != ".txt" ||
        stem.ends_with(kSuffix)) {
      continue;
    }
    const fs::path expected =
        path.parent_path() / (stem + std::string(kSuffix) + ".txt");
    // An example without an expected output is left out, not failed.
    if (fs::exists(expected)) examples.push_back({stem, path, expected});
  }
  std::sort(
      examples.begin(), examples.end(),
      [](const FileCase& a, const FileCase& b) { return a.name < b.name; });
  return examples;
}

// GoogleTest accepts only letters, digits and underscores here, so "two-tables" becomes
// "two_tables". Names must still differ after this, as duplicates within a suite are rejected.
std::string TestName(const std::string& name) {
  std::string test_name = name;
  for (char& c : test_name) {
    // The cast matters because std::isalnum is undefined for a negative char, which a non-ASCII
    // byte can be.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return test_name;
}

// An empty list would instantiate no FileCaseTest at all and so fail nothing; this test turns that
// into a failure.
TEST_F(CliTest, FindsCasesAndExamples) {
  EXPECT_FALSE(ListCases().empty()) << NATJOIN_CASES_DIR;
  EXPECT_FALSE(ListExamples().empty()) << NATJOIN_EXAMPLES_DIR;
}

class FileCaseTest : public CliTest,
                     public testing::WithParamInterface<FileCase> {};

TEST_P(FileCaseTest, WritesExpectedOutput) {
  const FileCase& c = GetParam();
  ASSERT_TRUE(fs::is_regular_file(c.input)) << c.input;
  ASSERT_TRUE(fs::is_regular_file(c.expected)) << c.expected;
  // The output name is relative and is read back from work_ below, so cases never write beside
  // their inputs.
  const Outcome outcome = Run({c.input.string(), "out.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(ReadBytes(work_ / "out.txt"), ReadBytes(c.expected));
  EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, FileCaseTest, testing::ValuesIn(ListCases()),
                         [](const testing::TestParamInfo<FileCase>& info) {
                           return TestName(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Examples, FileCaseTest,
                         testing::ValuesIn(ListExamples()),
                         [](const testing::TestParamInfo<FileCase>& info) {
                           return TestName(info.param.name);
                         });

}  // namespace
}  // namespace natjoin::internal
