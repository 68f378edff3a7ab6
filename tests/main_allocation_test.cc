// Main() under failing allocations: whichever allocation of a run fails,
// the first, the last or any between, the run ends in "out of memory",
// status 1, with the output untouched, or succeeds; no exception leaves
// Main(). Regression: the help and version texts and the paths, made before
// the run's own handler, let std::bad_alloc escape.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "command/run.h"
#include "output/file.h"
#include "support/counting_new.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

// A stream buffer that keeps what is written in room set aside, so that
// writing to it allocates nothing while allocations are made to fail.
class FixedBuffer final : public std::streambuf {
 public:
  FixedBuffer() { text_.reserve(size_t{1} << 16); }
  const std::string& text() const { return text_; }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof() || text_.size() == text_.capacity()) {
      return traits_type::eof();
    }
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const size_t room = text_.capacity() - text_.size();
    const size_t taken = std::min(room, static_cast<size_t>(n));
    text_.append(s, taken);
    return static_cast<std::streamsize>(taken);
  }

 private:
  std::string text_;
};

struct ArgsCase {
  const char* label;
  std::vector<std::string> args;
};

TEST(MainAllocationTest, EveryFailedAllocationIsOutOfMemory) {
  if (!kCountsAllocations) GTEST_SKIP() << "operator new is not replaced";
  const TempDir temp("natjoin-main-allocation-");
  ASSERT_FALSE(temp.path().empty());
  // Paths longer than a string holds without allocating.
  const std::string input = (temp.path() / "an-input-of-a-long-name").string();
  const std::string output =
      (temp.path() / "an-output-of-a-long-name").string();
  WriteBytes(input, "JOIN(A,B)\n--\nA(k int, a text)\n1,x\n\nB(k int)\n1\n");
  const ArgsCase cases[] = {
      {"help", {"--help"}},
      {"version", {"--version"}},
      {"join", {input, output}},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<const char*> argv = {"natjoin"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    std::string expected;
    for (long long fail_at = -1;; ++fail_at) {
      SCOPED_TRACE(fail_at);
      ASSERT_LT(fail_at, 100000) << "no run succeeded";
      WriteBytes(output, "previous output\n");
      FixedBuffer out_buffer;
      FixedBuffer err_buffer;
      std::ostream out(&out_buffer);
      std::ostream err(&err_buffer);
      g_fail_countdown = fail_at;
      int status = -1;
      try {
        status = Main(static_cast<int>(argv.size()), argv.data(),
                      FileSystem::Default(), out, err);
      } catch (...) {
        g_fail_countdown = -1;
        FAIL() << "an exception left Main()";
      }
      const bool none_failed = g_fail_countdown >= 0;
      g_fail_countdown = -1;
      // A run without a failure gives what every run that succeeds must.
      const std::string result = out_buffer.text() + ReadBytes(output);
      if (fail_at < 0) {
        ASSERT_EQ(status, 0) << err_buffer.text();
        expected = result;
        continue;
      }
      // Some allocations may fail at no cost (a sort's spare buffer).
      if (status == 0) {
        EXPECT_EQ(err_buffer.text(), "");
        EXPECT_EQ(result, expected);
        if (none_failed) break;
        continue;
      }
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err_buffer.text(), "natjoin: out of memory\n");
      EXPECT_EQ(ReadBytes(output), "previous output\n");
    }
  }
}

}  // namespace
}  // namespace natjoin::internal
