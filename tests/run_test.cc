// Unit tests of one run's error channel: every failure thrown inside a run
// ends as one message line and status 1, and each kind of failure keeps a
// message of its own.

#include "driver/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/fake_file_system.h"
#include "table/limit.h"

namespace natjoin {
namespace {

// A file system whose outputs cannot be opened: opening one throws.
class ThrowingFileSystem : public FakeFileSystem {
 public:
  explicit ThrowingFileSystem(std::function<void()> fail)
      : fail_(std::move(fail)) {}

  Status NewOutputFile(const std::string& /*path*/,
                       std::unique_ptr<OutputFile>* /*file*/) override {
    fail_();
    return Status::OK();
  }

 private:
  std::function<void()> fail_;
};

struct FailureCase {
  const char* label;
  std::function<void()> fail;
  const char* message;
};

// Regression: every std::length_error, a limit of the engine included, was
// reported as "out of memory".
TEST(RunTest, EachFailureHasItsOwnMessage) {
  const FailureCase cases[] = {
      {"AllocationFailure", [] { throw std::bad_alloc(); },
       "natjoin: out of memory\n"},
      {"ContainerBeyondItsLargestSize",
       [] { throw std::length_error("vector::reserve"); },
       "natjoin: out of memory\n"},
      {"EngineLimit",
       [] { throw LimitExceeded("a table has more than 4294967294 rows"); },
       "natjoin: a table has more than 4294967294 rows\n"},
      {"AnythingElse", [] { throw std::logic_error("bad\nstate"); },
       "natjoin: internal error: bad\\nstate\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    ThrowingFileSystem fs(c.fail);
    fs.inputs["in"] = "JOIN(A)\n--\nA(x int)\n1\n";
    const char* argv[] = {"natjoin", "in", "out"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(Main(3, argv, &fs, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.message);
  }
}

}  // namespace
}  // namespace natjoin
