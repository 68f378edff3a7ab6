// Resource limits of the natjoin binary. Inputs far beyond the usual size in
// one dimension (attributes, the length of a name or value, tables, blocks)
// must give the exact output within a time limit and on a small stack, so
// that time quadratic in the input, or recursion on it, fails the test
// instead of passing slowly. A result larger than memory is written whole;
// an input that cannot fit in memory must end in "natjoin: out of memory",
// status 1, with the output file untouched.
//
// Each test runs the binary under the limits in a fresh temporary directory
// holding in.txt and out.txt.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file_bytes.h"
#include "support/quote.h"
#include "support/reference.h"
#include "support/run_binary.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

// Each large input takes at most about 20 s of CPU time in a sanitizer build
// (the widening fold; the others a few seconds); time quadratic in any of
// their dimensions takes hours. CPU time does not grow with the load of the
// machine; the wall clock limit only ends a run that blocks.
constexpr rlim_t kCpuSeconds = 60;
constexpr std::chrono::seconds kWallTime{300};
// Far more stack than natjoin needs, far less than recursion per attribute,
// table or row would.
constexpr rlim_t kStackBytes = rlim_t{1} << 20;
constexpr rlim_t kMemoryBytes = rlim_t{1000000} << 10;
// Address space for a run whose result is far larger: the program, its
// buffers and the tables it joins.
constexpr rlim_t kStreamingMemoryBytes = rlim_t{64} << 20;

constexpr size_t kTenMegabytes = 10 << 20;
constexpr int kMany = 100000;

// "a0000000 int, a0000001 int, ...": names already in lower-cased order.
std::string Attributes(int count) {
  std::string text;
  char name[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof(name), "a%07d int", i);
    if (i > 0) text += ", ";
    text += name;
  }
  return text;
}

std::string RowOf(int count, std::string_view value) {
  std::string row;
  for (int i = 0; i < count; ++i) {
    if (i > 0) row += ",";
    row += value;
  }
  return row;
}

// The query line and the dropped line of an input naming T0, T1, ...
std::string QueryOfTables(int count) {
  std::string text = "JOIN(";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "T";
    text += std::to_string(i);
  }
  return text + ")\n--\n";
}

// An input and the result table natjoin must write after its echo.
struct OutputCase {
  const char* what;
  std::string input;
  std::string table;
};

class LimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary directory";
  }

  using Limits = std::vector<std::pair<int, rlim_t>>;

  // Runs `natjoin in.txt out.txt` in dir_ under the time limits and the
  // resource limits `limits`.
  Outcome Run(Limits limits) const {
    RunOptions options;
    options.limits = std::move(limits);
    options.limits.emplace_back(RLIMIT_CPU, kCpuSeconds);
    options.timeout = kWallTime;
    return RunNatjoin(dir_, {"in.txt", "out.txt"}, options);
  }

  // Runs natjoin on `input` under `limits`, by default a small stack, and
  // expects the echo followed by `table`.
  void ExpectOutput(const std::string& input, const std::string& table,
                    Limits limits = {{RLIMIT_STACK, kStackBytes}}) {
    WriteBytes(dir_ / "in.txt", input);
    const Outcome outcome = Run(std::move(limits));
    EXPECT_EQ(outcome.status, 0) << "stopped by signal " << outcome.signal;
    EXPECT_EQ(outcome.err, "");
    const std::string output = ReadBytes(dir_ / "out.txt");
    const std::string expected = reference::Echo(input) + table;
    EXPECT_TRUE(output == expected) << FirstDifference(output, expected);
  }

  // Runs natjoin on the in.txt in place with kMemoryBytes of address space
  // and expects it to run out of memory without touching an existing output
  // file.
  void ExpectOutOfMemory() {
    WriteBytes(dir_ / "out.txt", "previous output\n");
    const Outcome outcome = Run({{RLIMIT_AS, kMemoryBytes}});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "natjoin: out of memory\n");
    EXPECT_EQ(ReadBytes(dir_ / "out.txt"), "previous output\n");
    EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
  }

  const TempDir temp_{"natjoin-limits-"};
  const fs::path dir_ = temp_.path();
};

TEST_F(LimitsTest, HeaderWithManyAttributes) {
  std::string block = "(";
  block += Attributes(kMany) + ")\n" + RowOf(kMany, "7") + "\n";
  ExpectOutput("JOIN(A,B)\n--\nA" + block + "\nB" + block, "result" + block);
}

TEST_F(LimitsTest, TenMegabyteNamesAndValues) {
  const std::string big(kTenMegabytes, 'q');
  const OutputCase cases[] = {
      {"value",
       "JOIN(A,B)\n--\nA(k int, v text)\n1," + big + "\n\nB(k int)\n1\n",
       "result(k int, v text)\n1," + big + "\n"},
      {"table name", "JOIN(" + big + ")\n--\n" + big + "(a int)\n1\n",
       big + "(a int)\n1\n"},
      {"attribute name",
       "JOIN(A,B)\n--\nA(" + big + " int)\n1\n\nB(a int)\n2\n",
       "result(a int, " + big + " int)\n2,1\n"},
      {"type", "JOIN(A,B)\n--\nA(k " + big + ")\n1\n\nB(k " + big + ")\n1\n",
       "result(k " + big + ")\n1\n"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectOutput(c.input, c.table);
  }
}

// Every entry names one table, and every table shares the attribute k, so
// each join yields one row of one attribute.
TEST_F(LimitsTest, QueryNamingManyTables) {
  std::string input = QueryOfTables(kMany);
  char block[32];
  for (int i = 0; i < kMany; ++i) {
    std::snprintf(block, sizeof(block), "T%d(k int)\n1\n\n", i);
    input += block;
  }
  ExpectOutput(input, "result(k int)\n1\n");
}

// Blocks of one row whose attributes all differ: each join is a cross product
// one attribute wider than the last. Each join places its attribute in time
// logarithmic in the running result's width (the cost of the merge is
// bounded in schema_merge_test). Regression: each join also copied the whole
// running result and lower-cased every name it compared, which made each
// step a few hundred nanoseconds (8,000 tables took 13 s).
TEST_F(LimitsTest, WideningFoldMovesTheRunningResult) {
  constexpr int kTables = 10000;
  std::string input = QueryOfTables(kTables);
  char block[48];
  for (int i = 0; i < kTables; ++i) {
    std::snprintf(block, sizeof(block), "T%d(a%07d int)\n7\n\n", i, i);
    input += block;
  }
  ExpectOutput(input, "result(" + Attributes(kTables) + ")\n" +
                          RowOf(kTables, "7") + "\n");
}

// Regression: the attribute merge lower-cased both names afresh at every
// step, so a long name met at every step of a wide merge cost its length
// each time: a 10 MB name against 100,000 attributes moved a terabyte.
TEST_F(LimitsTest, LongAttributeNameInWideMergeIsLowerCasedOnce) {
  const std::string big(kTenMegabytes, 'z');
  ExpectOutput("JOIN(A,B)\n--\nA(" + big + " int)\n1\n\nB(" +
                   Attributes(kMany) + ")\n" + RowOf(kMany, "2") + "\n",
               "result(" + Attributes(kMany) + ", " + big + " int)\n" +
                   RowOf(kMany, "2") + ",1\n");
}

// The result is written as it is found, so a result many times larger than
// the memory natjoin may use is written completely. Regression: the whole
// result was built in memory first, and such a result ended in "out of
// memory".
TEST_F(LimitsTest, ResultLargerThanMemoryIsWritten) {
  // No address space limit leaves room for the sanitizer's reservation; the
  // release build runs this test.
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  // 3,000 rows on each side: 9 million result rows, about 100 MB of text.
  constexpr int kRows = 3000;
  std::string left;
  std::string right;
  std::string cross;
  for (int i = 0; i < kRows; ++i) {
    left += std::to_string(i) + "\n";
    right += std::to_string(i) + ",1\n";
  }
  for (int i = 0; i < kRows; ++i) {
    const std::string prefix = std::to_string(i) + ",";
    for (int j = 0; j < kRows; ++j) {
      cross += prefix + std::to_string(j) + ",1\n";
    }
  }
  const OutputCase cases[] = {
      {"cross product",
       "JOIN(A,B)\n--\nA(a int)\n" + left + "\nB(b int, y int)\n" + right,
       "result(a int, b int, y int)\n" + cross},
      {"join on a key every row shares",
       "JOIN(A,B)\n--\nA(a int, k int)\n" + right + "\nB(b int, k int)\n" +
           right,
       "result(a int, b int, k int)\n" + cross},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectOutput(c.input, c.table, {{RLIMIT_AS, kStreamingMemoryBytes}});
  }
}

// An input that the address space cannot hold is read in pieces and joined
// by way of temporary files. Regression: it was mapped whole, and a key
// join of 100 MB under 64 MB of address space ended in "out of memory".
TEST_F(LimitsTest, InputLargerThanTheAddressSpaceIsJoined) {
  // No address space limit leaves room for the sanitizer's reservation; the
  // release build runs this test.
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  constexpr int kRows = 3000000;
  std::string a = "JOIN(A,B)\n--\nA(k int, x text)\n";
  std::string b = "\nB(k int, y text)\n";
  std::string result = "result(k int, x text, y text)\n";
  for (int i = 0; i < kRows; ++i) {
    const std::string k = std::to_string(i);
    a += k + ",a" + k + "\n";
    result += k + ",a" + k + ",b" + k + "\n";
  }
  for (int i = kRows - 1; i >= 0; --i) {
    const std::string k = std::to_string(i);
    b += k + ",b" + k + "\n";
  }
  ASSERT_GT(a.size() + b.size(), kStreamingMemoryBytes);
  ExpectOutput(a + b, result, {{RLIMIT_AS, kStreamingMemoryBytes}});
}

// A fold of more joins than the budget holds spills most of them, each
// waiting for the one before to give its rows. Regression: each spilled
// join made its buffers before it waited, so 170 of them waiting held
// 170 MB, and the fold ended in "out of memory" under 64 MB; and each
// waiting join held two temporary files open, which passed a limit of 64
// open files.
TEST_F(LimitsTest, FoldOfManySpilledJoinsHoldsTheBuffersAndFilesOfTwo) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  constexpr int kTables = 200;
  constexpr int kRows = 5000;
  std::string input = QueryOfTables(kTables);
  char header[48];
  for (int i = 0; i < kTables; ++i) {
    std::snprintf(header, sizeof(header), "T%d(k int, a%07d int)\n", i, i);
    input += header;
    for (int j = 0; j < kRows; ++j) {
      input += std::to_string(j) + "," + std::to_string(j) + "\n";
    }
    input += "\n";
  }
  std::string table = "result(k int, " + Attributes(kTables) + ")\n";
  for (int j = 0; j < kRows; ++j) {
    const std::string value = std::to_string(j);
    table += RowOf(kTables + 1, value) + "\n";
  }
  ExpectOutput(input, table,
               {{RLIMIT_AS, kStreamingMemoryBytes}, {RLIMIT_NOFILE, 64}});
}

// Regression: a fold whose tables did not all fit in memory ran all its
// joins at once, pulling rows through every one of them, a few frames of
// stack and a few hundred bytes each; 100,000 small tables beside one too
// large to hold overflowed the stack, or ran out of memory first.
TEST_F(LimitsTest, FoldOfManyTablesBesideOneTooLargeToHoldRunsOnASmallStack) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  constexpr int kLargeRows = 1000000;
  std::string input = QueryOfTables(kMany + 1);
  for (int i = 0; i < kMany; ++i) {
    input += "T";
    input += std::to_string(i);
    input += "(k int)\n1\n\n";
  }
  input += "T";
  input += std::to_string(kMany);
  input += "(k int, v int)\n";
  for (int i = 0; i < kLargeRows; ++i) {
    const std::string value = std::to_string(i);
    input += value;
    input += ",";
    input += value;
    input += "\n";
  }
  ExpectOutput(input, "result(k int, v int)\n1,1\n",
               {{RLIMIT_AS, rlim_t{128} << 20}, {RLIMIT_STACK, kStackBytes}});
}

// Regression: the memory a held table takes was estimated from its rows
// alone, so 100,000 one-row tables were joined in memory, where each took
// about 1 KB, and ended in "out of memory" under 64 MiB.
TEST_F(LimitsTest, ManySmallTablesBeyondTheLimitAreJoinedInPhases) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  std::string input = QueryOfTables(kMany);
  for (int i = 0; i < kMany; ++i) {
    input += "T";
    input += std::to_string(i);
    input += "(k int)\n1\n2\n\n";
  }
  ExpectOutput(input, "result(k int)\n1\n2\n",
               {{RLIMIT_AS, kStreamingMemoryBytes}});
}

// Regression: a name listed again whose blocks do not fit together was
// joined again in phases of its own at every entry, so that 16,000 entries
// over 16,000 one-row blocks did not finish under 32 MiB.
TEST_F(LimitsTest, NameListedAgainOverBlocksBeyondOnePhaseIsJoinedOnce) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  constexpr int kEntries = 16000;
  std::string input = "JOIN(T";
  for (int e = 1; e < kEntries; ++e) input += ",T";
  input += ")\n--\n";
  for (int e = 0; e < kEntries; ++e) input += "T(k int, v int)\n1,2\n\n";
  ExpectOutput(input, "result(k int, v int)\n1,2\n",
               {{RLIMIT_AS, rlim_t{32} << 20}});
}

// From the least address space in which the program is loaded up to the
// least in which a small join succeeds, every run either writes the exact
// output or says "out of memory" with the output untouched. Regression:
// where the C++ runtime found no room for its emergency pool of exceptions,
// the first allocation that failed (before any handler, in
// FileSystem::Default()) could not even be thrown, and the process aborted
// with "terminate called without an active exception" (status 134).
TEST_F(LimitsTest, TooLittleMemoryToStartIsOutOfMemory) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  const std::string input =
      "JOIN(A,B)\n--\nA(a int)\n1\n\nB(a int, b text)\n1,x\n";
  const std::string expected =
      reference::Echo(input) + "result(a int, b text)\n1,x\n";
  WriteBytes(dir_ / "in.txt", input);
  constexpr rlim_t kStepKib = 16;
  bool loaded = false;
  for (rlim_t kib = 1024;; kib += kStepKib) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    ASSERT_LT(kib, rlim_t{64} << 10) << "no run succeeded";
    WriteBytes(dir_ / "out.txt", "previous output\n");
    const Outcome outcome = Run({{RLIMIT_AS, kib << 10}});
    // The dynamic loader, before the program runs, says why it cannot.
    if (!loaded && outcome.status == 127) continue;
    loaded = true;
    if (outcome.status == 0) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(ReadBytes(dir_ / "out.txt"), expected);
      break;
    }
    EXPECT_EQ(outcome.status, 1) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.err, "natjoin: out of memory\n");
    EXPECT_EQ(ReadBytes(dir_ / "out.txt"), "previous output\n");
  }
  EXPECT_EQ(LeftoverTempFiles(dir_), std::vector<std::string>());
}

// An input that natjoin also writes to, as the output appended to it, is
// read into memory up to its share of the budget and the rest copied to a
// temporary file: the output is the input as it was, its echo and the
// result. Regression: the whole file was allocated before it was read, and
// a 27 MB input under 24,000 KiB of address space ended in "out of memory".
TEST_F(LimitsTest, InputAlsoTheOutputIsReadUpToItsShareOfMemory) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  constexpr int kRows = 400000;
  constexpr int kKeys = 1000;
  const std::string pad(56, 'x');
  std::string input = "JOIN(A,B)\n--\nA(k int, x text)\n";
  std::string table = "result(k int, x text, y text)\n";
  for (int i = 0; i < kRows; ++i) {
    const std::string k = std::to_string(i % kKeys);
    const std::string x = pad + std::to_string(i);
    input += k + "," + x + "\n";
    table += k + "," + x + ",y" + k + "\n";
  }
  input += "\nB(k int, y text)\n";
  for (int k = 0; k < kKeys; ++k) {
    input += std::to_string(k) + ",y" + std::to_string(k) + "\n";
  }
  ASSERT_GT(input.size(), size_t{24000} << 10);
  WriteBytes(dir_ / "in.txt", input);
  const int fd =
      ::open((dir_ / "in.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunOptions options;
  options.stdout_fd = fd;
  options.limits = {{RLIMIT_AS, rlim_t{24000} << 10},
                    {RLIMIT_CPU, kCpuSeconds}};
  options.timeout = kWallTime;
  const Outcome outcome = RunNatjoin(dir_, {"in.txt", "/dev/stdout"}, options);
  ::close(fd);
  EXPECT_EQ(outcome.status, 0) << "stopped by signal " << outcome.signal;
  EXPECT_EQ(outcome.err, "");
  const std::string output = ReadBytes(dir_ / "in.txt");
  const std::string expected = input + reference::Echo(input) + table;
  EXPECT_TRUE(output == expected) << FirstDifference(output, expected);
}

// A line the run never uses, the ignored second line or a row of a table
// no entry names, is passed over in pieces when the input is too large to
// map. Regression: each line was held whole while the input was scanned,
// and a 60 MiB line ended in "out of memory" under 40,000 and 80,000 KiB.
TEST_F(LimitsTest, LineNeverUsedIsNotHeldWhole) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  const std::string line(size_t{60} << 20, 'z');
  const OutputCase cases[] = {
      {"the second line",
       "JOIN(A,B)\n" + line +
           "\nA(k int)\n1\n2\n\n"
           "B(k int, v text)\n2,y\n3,z\n",
       "result(k int, v text)\n2,y\n"},
      {"a row of a table no entry names",
       "JOIN(A,X,B)\n--\nA(k int)\n1\n2\n\nC(c text)\nq\n" + line +
           "\r\nr\n\nB(k int, v text)\n2,y\n3,z\n",
       "result(k int, v text)\n2,y\n"},
  };
  for (const rlim_t kib : {40000, 80000}) {
    for (const OutputCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " under " + std::to_string(kib));
      ExpectOutput(c.input, c.table, {{RLIMIT_AS, kib << 10}});
    }
  }
}

// More address space never turns an exact run into a failed one: from a
// little above the least limit that runs it, every larger one does, whether
// the input is mapped or read in pieces. Just above that least limit,
// whether a run fits may vary by a page or two from run to run with where
// the kernel places the mappings, so the sweep lets runs fail within
// kUnsteadyKib of it.
// Regressions: 60 values of 90 KB ran at 11,000 to 13,000 KiB read in
// pieces but failed at 13,250 KiB, where the input was mapped and left too
// little for the output's buffer. Later, with malloc free to raise its
// thresholds as mapped blocks were freed, runs from 8,400 to 8,700 KiB
// passed or failed as the heap happened to be placed.
TEST_F(LimitsTest, MoreAddressSpaceNeverTurnsSuccessIntoFailure) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  const std::string value(90000, 'v');
  std::string input = "JOIN(A,B)\n--\nA(k int)\n";
  std::string table = "result(k int, v text)\n";
  std::string b = "\nB(k int, v text)\n";
  for (int i = 0; i < 60; ++i) {
    const std::string k = std::to_string(i);
    input += k + "\n";
    b += k + "," + value + "\n";
    table += k + "," + value + "\n";
  }
  input += b;
  WriteBytes(dir_ / "in.txt", input);
  const std::string expected = reference::Echo(input) + table;
  constexpr rlim_t kUnsteadyKib = 100;
  // Runs `runs` times at each limit from `from` to `to`; returns the least
  // limit that ran it, 0 when none did.
  const auto sweep = [&](rlim_t from, rlim_t to, rlim_t step, int runs) {
    rlim_t least = 0;
    for (rlim_t kib = from; kib <= to; kib += step) {
      for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        const Outcome outcome = Run({{RLIMIT_AS, kib << 10}});
        if (outcome.status == 0) {
          if (least == 0) least = kib;
          EXPECT_EQ(outcome.err, "");
          EXPECT_TRUE(ReadBytes(dir_ / "out.txt") == expected);
        } else {
          EXPECT_TRUE(least == 0 || kib <= least + kUnsteadyKib)
              << "failed at " << kib << " KiB, above " << least << " KiB";
          EXPECT_EQ(outcome.status, 1)
              << "stopped by signal " << outcome.signal;
          EXPECT_EQ(outcome.err, "natjoin: out of memory\n");
        }
      }
    }
    return least;
  };
  constexpr rlim_t kStepKib = 250;
  const rlim_t least = sweep(8000, 20000, kStepKib, 1);
  ASSERT_NE(least, 0u);
  // Near the least limit, where a run fits or not by a few pages, finer and
  // again and again.
  constexpr rlim_t kFineStepKib = 50;
  sweep(least - kStepKib + kFineStepKib, least + 3 * kStepKib, kFineStepKib, 3);
}

// A sparse file of 2 GB is one line longer than the address space.
TEST_F(LimitsTest, InputLargerThanMemory) {
  // No address space limit leaves room for the sanitizer's reservation; the
  // release build runs this test.
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer does not run under ulimit -v";
  }
  WriteBytes(dir_ / "in.txt", "");
  fs::resize_file(dir_ / "in.txt", uintmax_t{2} << 30);
  ExpectOutOfMemory();
}

}  // namespace
}  // namespace natjoin::internal
