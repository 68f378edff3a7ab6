// CliTest: the fixture of the end-to-end tests of the natjoin binary. Each
// test runs the binary in a fresh temporary directory work_, with relative
// paths, so that messages can be compared as literal strings. With it: a
// valid input and its output, a large input, and NamesIn(), the names in a
// directory. Needs NATJOIN_BINARY, the path of the binary under test.

#ifndef NATJOIN_TESTS_SUPPORT_CLI_FIXTURE_H_
#define NATJOIN_TESTS_SUPPORT_CLI_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_bytes.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace natjoin::internal {

// A valid input, and what an output file held before a run.
inline constexpr std::string_view kInput =
    "JOIN(A,B)\n--\nA(k int, v text)\n1,x\n2,z\n\nB(k int, w text)\n1,y\n";
inline constexpr std::string_view kPrevious = "previous output\n";

// The output for kInput: the echo, then the result table.
inline std::string Output() {
  return std::string(kInput) + "\nresult(k int, v text, w text)\n1,x,y\n";
}

// The cross product of a table of `rows` text values and one of `rows`
// numbers, `rows` * `rows` result rows of about 10 bytes. `tag` goes into
// every text value, so that inputs with different tags give different
// outputs.
inline std::string CrossProductInput(int rows, const std::string& tag = "a") {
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
    std::filesystem::create_directory(work_);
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
  const std::filesystem::path root_ = temp_.path();
  const std::filesystem::path work_ = root_ / "work";
};

// The sorted names in `dir`.
inline std::vector<std::string> NamesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_CLI_FIXTURE_H_
