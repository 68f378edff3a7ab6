// Unit tests of one run's error channel: every failure thrown inside a run
// ends as one message line and status 1, and each kind of failure keeps a
// message of its own; and an input that another program changes during the
// run is reported as such, whatever the change broke.

#include "command/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_file_system.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "util/limit.h"

namespace natjoin::internal {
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

// The real file system, on which `change` is made to the input at a chosen
// moment of the run: once the input is open, or just before the first bytes
// are written to the output.
class ChangingFileSystem final : public FileSystem {
 public:
  enum class Moment { kInputOpened, kFirstWrite };

  ChangingFileSystem(Moment moment, std::function<void()> change)
      : moment_(moment), change_(std::move(change)) {}

  Status OpenInput(const std::string& path,
                   std::unique_ptr<InputFile>* input) override {
    const Status s = FileSystem::Default()->OpenInput(path, input);
    if (moment_ == Moment::kInputOpened) change_();
    return s;
  }

  Status NewOutputFile(const std::string& path,
                       std::unique_ptr<OutputFile>* file) override {
    const Status s = FileSystem::Default()->NewOutputFile(path, file);
    if (s.ok() && moment_ == Moment::kFirstWrite) {
      *file = std::make_unique<ChangeOnFirstAppend>(std::move(*file), change_);
    }
    return s;
  }

 private:
  class ChangeOnFirstAppend final : public OutputFile {
   public:
    ChangeOnFirstAppend(std::unique_ptr<OutputFile> file,
                        std::function<void()> change)
        : file_(std::move(file)), change_(std::move(change)) {}

    Status Append(std::string_view bytes) override {
      if (change_) std::exchange(change_, nullptr)();
      return file_->Append(bytes);
    }
    Status Commit() override { return file_->Commit(); }

   private:
    std::unique_ptr<OutputFile> file_;
    std::function<void()> change_;
  };

  Moment moment_;
  std::function<void()> change_;
};

// Regression: an input cut short before it was scanned was reported by the
// errors its lost lines made ("the query names 1 table but the input holds
// 0"), one cut short while the echo was written as "cannot write: Bad
// address", and one written through a shared mapping (same size, same time)
// while the output was written gave exit status 0 and an output of neither
// version.
TEST(RunTest, InputChangedDuringTheRunIsReported) {
  const TempDir temp("natjoin-run-");
  ASSERT_FALSE(temp.path().empty()) << "cannot make a temporary directory";
  const std::filesystem::path in = temp.path() / "in.txt";
  const std::filesystem::path out = temp.path() / "out.txt";
  // More than the writer's buffer of rows, so that the echo is written
  // straight from the input's bytes.
  std::string input = "JOIN(A,B)\n--\nA(k int)\n";
  for (int i = 0; i < 600000; ++i) input += "1\n";
  input += "\nB(k int, w text)\n1,y\n";
  const size_t w_type = input.find("w text") + 2;
  const std::string shrank =
      in.string() + ": cannot read: the file shrank while it was read";
  const std::string changed =
      in.string() + ": cannot read: the file changed while it was read";
  using Moment = ChangingFileSystem::Moment;
  struct Case {
    const char* label;
    Moment moment;
    std::function<void()> change;
    std::string message;
  };
  const auto cut = [&in] { std::filesystem::resize_file(in, 0); };
  const auto header_without_paren = [&in] {
    WriteThroughSharedMapping(in, 14, "x");
  };
  // The echo would show the new type, the result's header the old one.
  const auto new_type = [&in, w_type] {
    WriteThroughSharedMapping(in, w_type, "TEXT");
  };
  const std::vector<Case> cases = {
      {"CutBeforeTheScan", Moment::kInputOpened, cut, shrank},
      {"HeaderBrokenBeforeTheScan", Moment::kInputOpened, header_without_paren,
       changed},
      {"CutWhileTheEchoIsWritten", Moment::kFirstWrite, cut, shrank},
      {"TypeChangedWhileTheOutputIsWritten", Moment::kFirstWrite, new_type,
       changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(out);
    WriteBytes(in, input);
    ChangingFileSystem fs(c.moment, c.change);
    const Status s = RunJoin(in.string(), out.string(), &fs);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(LeftoverTempFiles(temp.path()), std::vector<std::string>());
  }
}

}  // namespace
}  // namespace natjoin::internal
