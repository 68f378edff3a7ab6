// Joins whose tables do not fit the memory the process may use. Each input
// holds a table whose rows, held and indexed, need more than the whole
// address space the run is given (RLIMIT_AS), so a run that succeeds has
// joined it by way of temporary files. Its output must equal, byte for
// byte, that of a run without the limit; a temporary directory that fails
// must give one message with the output untouched; and no temporary file
// may be left, whatever ends the run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/quote.h"
#include "support/run_binary.h"
#include "support/sanitizer.h"
#include "support/scratch_fs.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

// The address space of a limited run: the program and the mapped input fit,
// the largest table held and indexed (about 64 bytes a row, 1.2 million
// rows) does not.
constexpr rlim_t kAddressSpace = rlim_t{64} << 20;
constexpr size_t kLargeRows = 1200000;

// `rows` rows of the values `first(i)` and `second(i)`.
template <typename First, typename Second>
std::string Block(const std::string& header, size_t rows, First first,
                  Second second) {
  std::string text = header + "\n";
  for (size_t i = 0; i < rows; ++i) {
    text += first(i);
    text += ',';
    text += second(i);
    text += '\n';
  }
  return text + "\n";
}

// A number that orders rows differently from their keys.
std::string Shuffled(size_t i, size_t modulus) {
  return std::to_string((i * 7919 + 13) % modulus);
}

// Values "PREFIX0" to "PREFIX999", row after row.
auto Tagged(const char* prefix) {
  return [prefix](size_t i) {
    std::string value = prefix;
    value += std::to_string(i % 1000);
    return value;
  };
}

// A key join of two tables of `n` rows each, every key on one row of each.
std::string KeyJoinInput(size_t n) {
  return "JOIN(A,B)\n--\n" +
         Block(
             "A(id int, x text)", n, [n](size_t i) { return Shuffled(i, n); },
             Tagged("x")) +
         Block(
             "B(id int, y text)", n,
             [n](size_t i) { return Shuffled(i * 3, n); }, Tagged("y"));
}

struct SpillCase {
  const char* what;
  std::string input;
};

std::vector<SpillCase> SpillCases() {
  constexpr size_t n = kLargeRows;
  std::vector<SpillCase> cases;
  cases.push_back({"key join", KeyJoinInput(n)});
  cases.push_back(
      {"fan-out, each key 20 times spread over the table",
       "JOIN(A,B)\n--\n" +
           Block(
               "A(id int, x text)", n / 20,
               [](size_t i) { return Shuffled(i, n / 20); }, Tagged("x")) +
           Block(
               "B(id int, y text)", n,
               [](size_t i) { return std::to_string(i % (n / 20)); },
               Tagged("y"))});
  cases.push_back({"three-table chain on different keys",
                   "JOIN(A,B,C)\n--\n" +
                       Block(
                           "A(a int, b int)", n / 2,
                           [](size_t i) { return std::to_string(i); },
                           [](size_t i) { return Shuffled(i, n); }) +
                       Block(
                           "B(b int, c int)", n,
                           [](size_t i) { return Shuffled(i * 5, n); },
                           [](size_t i) { return Shuffled(i, n / 4); }) +
                       Block(
                           "C(c int, d text)", n,
                           [](size_t i) { return std::to_string(i % (n / 4)); },
                           Tagged("d"))});
  cases.push_back(
      {"skew: one key holds nine rows in ten",
       "JOIN(A,B)\n--\n" +
           Block(
               "A(id int, x text)", 1000,
               [](size_t i) { return std::to_string(i % 500 ? i : 0); },
               Tagged("x")) +
           Block(
               "B(id int, y text)", n,
               [](size_t i) { return std::to_string(i % 10 ? 0 : i); },
               Tagged("y"))});
  cases.push_back(
      {"cross product",
       "JOIN(A,B)\n--\n" +
           Block(
               "A(a int, x text)", 3,
               [](size_t i) { return std::to_string(i); }, Tagged("x")) +
           Block(
               "B(b int, y text)", n,
               [](size_t i) { return std::to_string(i); }, Tagged("y"))});
  cases.push_back(
      {"a name of two large blocks, listed twice",
       "JOIN(A,B,B)\n--\n" +
           Block(
               "A(id int, x text)", n / 4,
               [](size_t i) { return Shuffled(i, n); }, Tagged("x")) +
           Block(
               "B(id int, y text)", n,
               [](size_t i) { return std::to_string(i / 2); }, Tagged("y")) +
           Block(
               "B(id int, y text)", n,
               [](size_t i) { return std::to_string(i); }, Tagged("y"))});
  return cases;
}

class SpillTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory";
    if (kAddressSanitizer) {
      GTEST_SKIP() << "AddressSanitizer reserves more address space than "
                      "the limit allows";
    }
    fs::create_directory(tmp_);
  }

  RunOptions Limited() const {
    RunOptions options;
    options.limits = {{RLIMIT_AS, kAddressSpace}};
    options.env = {{"TMPDIR", tmp_.string()}};
    options.timeout = std::chrono::seconds(300);
    return options;
  }

  // Runs natjoin on in.txt with out.txt holding an earlier output and
  // $TMPDIR at `tmpdir`, and expects the one message saying that a
  // temporary file for `named` could not be written there, for `reason`,
  // with the output untouched.
  void ExpectTemporaryFileRefused(const std::string& named,
                                  const fs::path& tmpdir,
                                  const std::string& reason) const {
    WriteBytes(dir_ / "out.txt", "previous output\n");
    RunOptions options = Limited();
    options.env = {{"TMPDIR", tmpdir.string()}};
    const Outcome outcome = RunNatjoin(dir_, {"in.txt", "out.txt"}, options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "natjoin: " + named +
                               ": cannot write a temporary file in " +
                               tmpdir.string() + ": " + reason + "\n");
    EXPECT_EQ(ReadBytes(dir_ / "out.txt"), "previous output\n");
  }

  std::vector<std::string> LeftInTmp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  const TempDir temp_{"natjoin-spill-"};
  const fs::path dir_ = temp_.path();
  const fs::path tmp_ = dir_ / "tmp";
};

TEST_F(SpillTest, LimitedRunWritesTheOutputOfAnUnlimitedOne) {
  for (const SpillCase& c : SpillCases()) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir_ / "in.txt", c.input);
    const Outcome free_run = RunNatjoin(dir_, {"in.txt", "free.txt"});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    const Outcome limited = RunNatjoin(dir_, {"in.txt", "out.txt"}, Limited());
    EXPECT_EQ(limited.status, 0) << "signal " << limited.signal;
    EXPECT_EQ(limited.err, "");
    EXPECT_TRUE(ReadBytes(dir_ / "out.txt") == ReadBytes(dir_ / "free.txt"));
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>());
  }
}

TEST_F(SpillTest, FailingTemporaryDirectoryIsOneMessageAndKeepsTheOutput) {
  WriteBytes(dir_ / "in.txt", SpillCases()[0].input);
  ExpectTemporaryFileRefused("out.txt", dir_ / "missing",
                             "No such file or directory");

  const ScratchFileSystem full(FsKind::kTmpfs, dir_ / "full", 1 << 20);
  if (!full.mounted()) GTEST_SKIP() << full.why_not();
  ExpectTemporaryFileRefused("out.txt", dir_ / "full",
                             "No space left on device");
  EXPECT_TRUE(fs::is_empty(dir_ / "full"));
}

// A piped input is read into memory only up to a part of the budget; the
// rest of it goes to an unnamed file in the temporary directory, which is
// opened as a file input is: mapped, or read in pieces when the address
// space has no room for it.
TEST_F(SpillTest, PipedInputLargerThanTheBudgetIsSpooled) {
  struct PipeCase {
    const char* what;
    size_t rows;
    rlim_t address_space;
  };
  const PipeCase cases[] = {
      // Held in a buffer grown by doubling, this input (39 MB) would need
      // 96 MiB at once.
      {"larger than the budget", 1600000, rlim_t{96} << 20},
      // Regression: a spool longer than the address space left ended in
      // "out of memory".
      {"larger than the address space", 3200000, kAddressSpace},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir_ / "in.txt", KeyJoinInput(c.rows));
    ASSERT_EQ(RunNatjoin(dir_, {"in.txt", "free.txt"}).status, 0);
    RunOptions options = Limited();
    options.limits = {{RLIMIT_AS, c.address_space}};
    options.dir = dir_;
    const std::string script = std::string("cat in.txt | exec ") +
                               NATJOIN_BINARY + " /dev/stdin out.txt";
    const Outcome outcome = RunProgram({"bash", "-c", script}, options);
    EXPECT_EQ(outcome.status, 0) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(ReadBytes(dir_ / "out.txt") == ReadBytes(dir_ / "free.txt"));
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>());
  }
}

// An input that never ends is spooled until the temporary directory is
// full, and then ends as a full directory does.
TEST_F(SpillTest, InputThatNeverEndsIsOneMessageAndKeepsTheOutput) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  const ScratchFileSystem full(FsKind::kTmpfs, dir_ / "full", 1 << 20);
  if (!full.mounted()) GTEST_SKIP() << full.why_not();
  fs::create_symlink("/dev/zero", dir_ / "in.txt");
  ExpectTemporaryFileRefused("in.txt", dir_ / "full",
                             "No space left on device");
  EXPECT_TRUE(fs::is_empty(dir_ / "full"));
}

// A chain of joins A ⋈ B ⋈ C ⋈ D in which B and C (1.2 million rows each)
// are joined by way of temporary files, at the same time, each in up to 256
// partitions a side, and D (1,000 rows) is held; and the result table,
// computed here from how the rows were made. Every key of B and C is on one
// row, so each row of A gives one result row.
struct ChainCase {
  std::string input;
  std::string table;
};

ChainCase SpilledChain() {
  constexpr size_t n = kLargeRows;
  constexpr size_t kDRows = 1000;
  // Permutations of [0, n) and [0, kDRows): the multipliers are primes that
  // divide neither.
  const auto a_b = [](size_t i) { return (i * 7919 + 13) % n; };
  const auto b_b = [](size_t j) { return (j * 104729 + 7) % n; };
  const auto b_c = [](size_t j) { return (j * 7919 + 13) % n; };
  const auto c_c = [](size_t k) { return (k * 7 + 1) % n; };
  const auto d_d = [](size_t m) { return (m * 37) % kDRows; };
  const auto number = [](size_t v) { return std::to_string(v); };
  ChainCase chain;
  chain.input =
      "JOIN(A,B,C,D)\n--\n" +
      Block("A(a int, b int)", n / 2, number,
            [&](size_t i) { return number(a_b(i)); }) +
      Block(
          "B(b int, c int)", n, [&](size_t j) { return number(b_b(j)); },
          [&](size_t j) { return number(b_c(j)); }) +
      Block(
          "C(c int, d int)", n, [&](size_t k) { return number(c_c(k)); },
          [](size_t k) { return std::to_string(k % kDRows); }) +
      Block(
          "D(d int, e text)", kDRows, [&](size_t m) { return number(d_d(m)); },
          [](size_t m) { return "e" + std::to_string(m); });
  std::vector<size_t> b_row(n);
  std::vector<size_t> c_row(n);
  std::vector<size_t> d_row(kDRows);
  for (size_t j = 0; j < n; ++j) b_row[b_b(j)] = j;
  for (size_t k = 0; k < n; ++k) c_row[c_c(k)] = k;
  for (size_t m = 0; m < kDRows; ++m) d_row[d_d(m)] = m;
  chain.table = "result(a int, b int, c int, d int, e text)\n";
  for (size_t i = 0; i < n / 2; ++i) {
    const size_t b = a_b(i);
    const size_t c = b_c(b_row[b]);
    const size_t d = c_row[c] % kDRows;
    chain.table += number(i) + "," + number(b) + "," + number(c) + "," +
                   number(d) + ",e" + number(d_row[d]) + "\n";
  }
  return chain;
}

// The spilled joins of a run share one temporary file, so the descriptors a
// run holds do not grow with the partitions nor with the joins that spill at
// once; where one is still missing, the message says so, and does not blame
// the temporary directory. Regression: each spilled join held a file for
// each partition of each side, up to 514, so that this chain under
// ulimit -n 64 ended in "cannot write a temporary file in DIR: Too many
// open files".
TEST_F(SpillTest, ChainOfSpilledJoinsRunsWithinFewDescriptors) {
  const ChainCase chain = SpilledChain();
  WriteBytes(dir_ / "in.txt", chain.input);
  const std::string expected = chain.input + "\n" + chain.table;
  bool refused = false;
  for (const rlim_t descriptors : {64, 16, 10, 8, 6, 5, 4}) {
    SCOPED_TRACE(std::to_string(descriptors) + " descriptors");
    WriteBytes(dir_ / "out.txt", "previous output\n");
    RunOptions options = Limited();
    options.limits.emplace_back(RLIMIT_NOFILE, descriptors);
    options.only_standard_descriptors = true;
    const Outcome outcome = RunNatjoin(dir_, {"in.txt", "out.txt"}, options);
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>());
    EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
    if (descriptors >= 10) {
      EXPECT_EQ(outcome.status, 0) << "signal " << outcome.signal;
      EXPECT_EQ(outcome.err, "");
      const std::string output = ReadBytes(dir_ / "out.txt");
      EXPECT_TRUE(output == expected) << FirstDifference(output, expected);
      continue;
    }
    if (outcome.status == 0) {
      EXPECT_TRUE(ReadBytes(dir_ / "out.txt") == expected);
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << "signal " << outcome.signal;
    EXPECT_EQ(ReadBytes(dir_ / "out.txt"), "previous output\n");
    if (outcome.err == "natjoin: in.txt: cannot open: Too many open files\n") {
      continue;
    }
    EXPECT_EQ(outcome.err, "natjoin: too many open files\n");
    refused = true;
  }
  EXPECT_TRUE(refused) << "no run lacked a descriptor for its spill";
}

// True when `pid` has a file of `dir` open.
bool HasFileOpenIn(pid_t pid, const fs::path& dir) {
  std::error_code ignored;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(fds, ignored)) {
    const fs::path target = fs::read_symlink(entry.path(), ignored);
    if (target.string().starts_with(dir.string() + "/")) return true;
  }
  return false;
}

TEST_F(SpillTest, SignalDuringSpillLeavesNoFileAndKeepsTheOutput) {
  WriteBytes(dir_ / "in.txt", SpillCases()[0].input);
  WriteBytes(dir_ / "out.txt", "previous output\n");
  const auto child = StartNatjoin(dir_, {"in.txt", "out.txt"}, Limited());
  bool caught = false;
  while (!caught && ::kill(child->pid(), 0) == 0) {
    caught = HasFileOpenIn(child->pid(), tmp_);
  }
  ASSERT_TRUE(caught) << "the run ended before it spilled";
  ::kill(child->pid(), SIGTERM);
  const Outcome outcome = child->Wait();
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_EQ(ReadBytes(dir_ / "out.txt"), "previous output\n");
  EXPECT_EQ(LeftInTmp(), std::vector<std::string>());
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

}  // namespace
}  // namespace natjoin::internal
