// Unit tests of WriteOutput: the echo of the input, the result table after
// it, and the handling of write and commit failures.

#include "output/output.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "natjoin/table.h"
#include "support/fake_file_system.h"
#include "support/inputs.h"
#include "support/plain_table.h"
#include "support/quote.h"
#include "support/reference.h"
#include "support/table_output.h"
#include "table/table_access.h"

namespace natjoin::internal {
namespace {

// Drives WriteOutput against an in-memory file system and compares the bytes it leaves with
// expected text, written by hand or built by the reference code. Most tests go through Write,
// which opens the file "out", wraps it in a RecordingFile and returns the status together with the
// call counts. The counts show what the bytes alone cannot: whether a failure came part-way, and
// whether Commit was reached. An output appears in the file system's map only after a successful
// commit, so the failure tests also check that no entry exists.
constexpr size_t kMiB = size_t{1} << 20;

// An output file that records how it is used and passes every call on.
class RecordingFile : public OutputFile {
 public:
  explicit RecordingFile(std::unique_ptr<OutputFile> file)
      : file_(std::move(file)) {}

  // The call is forwarded first, since its status decides which counter goes up. A refused append
  // therefore counts only as failed, and `appended` above zero proves that some bytes were
  // accepted before a failure.
  Status Append(std::string_view bytes) override {
    Status s = file_->Append(bytes);
    (s.ok() ? appended : failed_appends) += 1;
    return s;
  }

  Status Commit() override {
    // Counted before the call is passed on, so a commit that fails still counts as one attempt;
    // CommitFailureIsReturned relies on this.
    ++commits;
    return file_->Commit();
  }

  int appended = 0;
  int failed_appends = 0;
  int commits = 0;

 private:
  std::unique_ptr<OutputFile> file_;
};

// Holds copies of the counters, because the RecordingFile they come from is a local of Write and
// is gone when Write returns.
struct Written {
  Status status;
  int appended = 0;
  int failed_appends = 0;
  int commits = 0;
};

// Runs WriteOutput on a new output file "out" of `fs`.
Written Write(FakeFileSystem* fs, std::string_view input, const Table& result) {
  std::unique_ptr<OutputFile> file;
  const Status opened = fs->NewOutputFile("out", &file);
  // EXPECT rather than ASSERT: the fatal form returns without a value, which does not compile in a
  // function that returns Written.
  EXPECT_TRUE(opened.ok()) << opened.message();
  RecordingFile recording(std::move(file));
  Written w;
  w.status = WriteOutput(input, result, &recording);
  w.appended = recording.appended;
  w.failed_appends = recording.failed_appends;
  w.commits = recording.commits;
  return w;
}

TEST(WriteOutputTest, Example) {
  FakeFileSystem fs;
  const Table result =
      ToTable({"result",
               {"dept", "name", "title"},
               {"int", "text", "text"},
               {{"1", "ann", "Sales"}, {"2", "bob", "Research"}}});
  const Written w = Write(&fs, kEmpDeptInput, result);
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(w.commits, 1);
  EXPECT_EQ(fs.outputs["out"], EmpDeptOutput());
}

TEST(WriteOutputTest, Echo) {
  // Each pair is an input and its expected echo. One rule covers them all: a CR directly before an
  // LF is dropped, then one LF is added at the end. So "\r\r\n" loses only its second CR and
  // becomes "\r\n\n". The case with a zero byte passes explicit lengths, 4 and 5, because a string
  // built from a plain literal would stop at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // An input ending with a line end gets an extra empty line.
      {"a\nb\n", "a\nb\n\n"},
      // A last line without a line end gets one.
      {"a\nb", "a\nb\n"},
      {"", "\n"},
      {"\n", "\n\n"},
      {"\n\n", "\n\n\n"},
      // A last block ending with its empty line: two empty lines follow it.
      {"2,y\n\n", "2,y\n\n\n"},
      // CR LF is folded to LF.
      {"a\r\nb\r\n", "a\nb\n\n"},
      {"a\r\nb", "a\nb\n"},
      {"\r\n", "\n\n"},
      {"a\n\r\n\r\n", "a\n\n\n\n"},
      {"a\r\nb\nc\r\n", "a\nb\nc\n\n"},
      // A CR not directly before LF is an ordinary byte.
      {"a\rb\n", "a\rb\n\n"},
      {"a\r", "a\r\n"},
      {"\r", "\r\n"},
      {"\r\r\n", "\r\n\n"},
      {"\n\r", "\n\r\n"},
      {"a\r\r\n\r", "a\r\n\r\n"},
      {"\ra\r\r\nb", "\ra\r\nb\n"},
      // Other bytes are copied as they are.
      {std::string("x\0y\n", 4), std::string("x\0y\n\n", 5)},
      {" \t\xC3\xA9\xFF ", " \t\xC3\xA9\xFF \n"},
  };
  const Table result = ToTable({"T", {"a"}, {"int"}, {{"1"}}});
  for (const auto& [input, echo] : cases) {
    SCOPED_TRACE(Quote(input));
    FakeFileSystem fs;
    const Written w = Write(&fs, input, result);
    ASSERT_TRUE(w.status.ok()) << w.status.message();
    // Both sides are quoted so that a mismatch shows control bytes in readable form. The table
    // text follows the echo directly, with no further separator.
    EXPECT_EQ(Quote(fs.outputs["out"]), Quote(echo + "T(a int)\n1\n"));
  }
}

TEST(WriteOutputTest, TableAfterEcho) {
  Table ragged = ToTable({"R",
                          {"a", "b", "c"},
                          {"t", "t", "t"},
                          {{"1", "x", "p"}, {"2", "y", "q"}}});
  // Columns count from 1 here, so this leaves b with one value while a and c keep two. The missing
  // value is written as empty, which makes the second row "2,,q".
  ragged.InsertColumn(2, {"x"});
  Table first_short =
      ToTable({"F", {"a", "b"}, {"t", "t"}, {{"1", "x"}, {"2", "y"}}});
  // Now the first column is the short one, with one value against two in b. The first column sets
  // the number of rows, so only "9,x" is written and the value y does not appear.
  first_short.InsertColumn(1, {"9"});
  // In table S the second row is a single empty value, so its line is empty. Table N has no rows
  // and gives its header line alone.
  const std::vector<std::pair<Table, std::string>> cases = {
      {Table("E"), "E()\n"},
      {Table(), "()\n"},
      {ToTable({"S", {"a"}, {"int"}, {{"1"}, {""}}}), "S(a int)\n1\n\n"},
      {ToTable({"N", {"a", "b"}, {"int", "text"}}), "N(a int, b text)\n"},
      {ToTable({"V", {"a", "b", "c"}, {"t", "t", "t"}, {{"", "x", ""}}}),
       "V(a t, b t, c t)\n,x,\n"},
      {ragged, "R(a t, b t, c t)\n1,x,p\n2,,q\n"},
      {first_short, "F(a t, b t)\n9,x\n"},
  };
  for (const auto& [table, text] : cases) {
    SCOPED_TRACE(table.GetName());
    FakeFileSystem fs;
    const Written w = Write(&fs, "q\n", table);
    ASSERT_TRUE(w.status.ok()) << w.status.message();
    EXPECT_EQ(fs.outputs["out"], "q\n\n" + text);
    // The stream operator must give the same text as WriteOutput does after the echo, so a change
    // to either form has to be made in both.
    std::ostringstream out;
    out << table;
    EXPECT_EQ(out.str(), text) << "operator<< writes another text form";
  }
}

// Regression: an empty value may be stored without an address, and the
// writer passed that null address to memcpy (undefined behaviour, reported
// by the sanitizer build).
TEST(WriteOutputTest, EmptyValueWithoutAddressIsWritten) {
  Table t("E");
  ValueList values;
  // A default-constructed string_view has a null data pointer, unlike a view of "", which points
  // at a terminator. Both columns get this one value, so the table has one row of two empty
  // values, written as a lone comma.
  values.AppendShared(std::string_view());
  internal::TableAccess::SetColumns(&t,
                                    {{"a", "t", values}, {"b", "t", values}});
  FakeFileSystem fs;
  const Written w = Write(&fs, "q", t);
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(fs.outputs["out"], "q\nE(a t, b t)\n,\n");
}

TEST(WriteOutputTest, FailedWriteIsReturnedAndNotCommitted) {
  const Table result =
      ToTable({"T", {"a", "b"}, {"int", "text"}, {{"1", "x"}}});
  const std::string input = "JOIN(T)\n--\nT(a int, b text)\n1,x\n";
  // The input has no CR, so its echo is just one byte longer. Here that is 32 + 1 bytes, and the
  // table text adds 21, giving a total of 54.
  const size_t total =
      input.size() + 1 + reference::TextForm(ToPlain(result)).size();
  // Tries every possible cut, from no room at all up to exactly enough. With a total of 54, limits
  // 0 to 53 must fail and only 54 may succeed, which also catches a writer that emits one byte too
  // many.
  for (size_t limit = 0; limit <= total; ++limit) {
    SCOPED_TRACE("write_limit " + std::to_string(limit));
    FakeFileSystem fs;
    fs.write_limit = limit;
    const Written w = Write(&fs, input, result);
    if (limit < total) {
      EXPECT_EQ(w.status.message(),
                "out: cannot write: No space left on device");
      EXPECT_FALSE(w.status.ok());
      EXPECT_EQ(w.commits, 0);
      // Uses count because operator[] would insert an empty entry for a missing name and hide the
      // difference between no output and an empty one.
      EXPECT_EQ(fs.outputs.count("out"), 0u);
    } else {
      ASSERT_TRUE(w.status.ok()) << w.status.message();
      EXPECT_EQ(fs.outputs["out"],
                input + "\n" + reference::TextForm(ToPlain(result)));
    }
  }
}

// An output of several MiB, written in more than one piece.
struct LargeOutput {
  std::string input;
  Table result;
  // Built without calling WriteOutput: the echo is spelled out by hand and the table text comes
  // from the reference code.
  std::string want;
};

LargeOutput MakeLargeOutput() {
  LargeOutput o;
  // Multiplying before dividing matters in integer arithmetic: this gives 1.5 MiB, whereas 3 / 2 *
  // kMiB would give only 1 MiB.
  const std::string long_line(3 * kMiB / 2, 'L');
  // Mixes CR LF and plain LF line ends around the long line. The CR before "cr" does not precede
  // an LF, so it must survive in the echo.
  o.input = "JOIN(T)\r\n--\n" + long_line + "\r\n\rcr\r\n";
  std::string echo = "JOIN(T)\n--\n";
  echo += long_line;
  echo += "\n\rcr\n\n";
  o.result = ToTable({"T", {"k", std::string(kMiB + 3, 'n')}, {"int", "text"}});
  // Value lengths just below, at and just above 1 MiB, one of 2.5 MiB, an empty one, and some up
  // to 65536, which is 2 to the 16th. Each row is filled with its own letter, a to i, so bytes
  // that end up in the wrong row show as a difference.
  const size_t sizes[] = {kMiB - 1, kMiB,  kMiB + 1, 5 * kMiB / 2, 0,
                          1,        65534, 65535,    65536};
  char fill = 'a';
  for (const size_t size : sizes) {
    o.result.InsertRow({std::string(1, fill), std::string(size, fill)});
    ++fill;
  }
  // Many short rows after the few huge ones, so that both kinds occur in one output. The last row
  // is 49999,v349993.
  for (int i = 0; i < 50000; ++i) {
    std::string v = "v";
    v += std::to_string(i * 7);
    o.result.InsertRow({std::to_string(i), v});
  }
  o.want = echo + reference::TextForm(ToPlain(o.result));
  return o;
}

TEST(WriteOutputTest, LargePiecesComeThroughIntact) {
  const LargeOutput o = MakeLargeOutput();
  FakeFileSystem fs;
  const Written w = Write(&fs, o.input, o.result);
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(w.commits, 1);
  const std::string& got = fs.outputs["out"];
  // Sizes are compared first, and the contents through a plain bool, so a failure reports the
  // first difference instead of printing several MiB.
  ASSERT_EQ(got.size(), o.want.size());
  EXPECT_TRUE(got == o.want) << FirstDifference(got, o.want);
}

TEST(WriteOutputTest, LargeEchoWithManyCrLfLines) {
  std::string input;
  std::string echo;
  for (int i = 0; i < 200000; ++i) {
    const std::string line =
        std::string("line ") + std::to_string(i) + (i % 3 ? "" : "\r");
    input += line + "\r\n";
    echo += line + "\n";
  }
  echo += "\n";
  const Table result = ToTable({"T", {"a"}, {"int"}});
  FakeFileSystem fs;
  const Written w = Write(&fs, input, result);
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_TRUE(fs.outputs["out"] == echo + "T(a int)\n");
}

TEST(WriteOutputTest, WriteFailingPartWayIsReturnedAndNotCommitted) {
  const LargeOutput o = MakeLargeOutput();
  // The limits stop the write in different parts of the output. For example, 1.5 MiB ends 11 bytes
  // before the end of the long echoed line, because "JOIN(T)\n--\n" comes first, and 2 MiB falls
  // inside the long attribute name. The last limit is a single byte short of the whole output.
  const size_t limits[] = {0,
                           kMiB,
                           3 * kMiB / 2,
                           2 * kMiB,
                           4 * kMiB,
                           o.want.size() - kMiB,
                           o.want.size() - 1};
  for (const size_t limit : limits) {
    SCOPED_TRACE("write_limit " + std::to_string(limit));
    FakeFileSystem fs;
    fs.write_limit = limit;
    const Written w = Write(&fs, o.input, o.result);
    EXPECT_EQ(w.status.message(), "out: cannot write: No space left on device");
    EXPECT_FALSE(w.status.ok());
    EXPECT_GE(w.failed_appends, 1);
    // Below 2 MiB the very first append may already exceed the limit, so an accepted append is
    // required only from there on.
    if (limit >= 2 * kMiB) {
      EXPECT_GT(w.appended, 0) << "the failure was not part-way";
    }
    EXPECT_EQ(w.commits, 0);
    EXPECT_EQ(fs.outputs.count("out"), 0u);
  }
}

TEST(WriteOutputTest, CommitFailureIsReturned) {
  FakeFileSystem fs;
  fs.fail_commit = true;
  const Written w =
      Write(&fs, kEmpDeptInput, ToTable({"T", {"a"}, {"int"}, {{"1"}}}));
  EXPECT_FALSE(w.status.ok());
  EXPECT_EQ(w.status.message(), "out: cannot write: Input/output error");
  // Commit was reached, so all appends had succeeded, and its own error must come back instead of
  // being lost after a complete write.
  EXPECT_EQ(w.commits, 1);
  EXPECT_EQ(fs.outputs.count("out"), 0u);
}

// An input file as the run holds it, which may report that it changed.
class FakeInputFile : public InputFile {
 public:
  explicit FakeInputFile(Status unchanged) : unchanged_(std::move(unchanged)) {}
  std::string_view bytes() const override { return kEmpDeptInput; }
  Status CheckUnchanged() const override { return unchanged_; }

 private:
  Status unchanged_;
};

// Regression (a failed write): a write of an input's bytes that the input
// had lost failed as "cannot write: Bad address", and that was reported
// rather than the change of the input.
TEST(WriteOutputTest, InputChangedWhileReadIsReturnedAndNotCommitted) {
  const Table result = ToTable({"T", {"a"}, {"int"}, {{"1"}}});
  const Status shrank =
      Status::Error("in: cannot read: the file shrank while it was read");
  const std::string cannot_write = "out: cannot write: No space left on device";
  struct Case {
    Status unchanged;
    size_t write_limit;
    std::string message;  // empty when the output is committed
  };
  // All four combinations of input state and room for the output. When both go wrong, the change
  // of the input is the message returned. The cast of -1 gives the largest size_t, which serves as
  // no limit.
  const Case cases[] = {
      {Status::OK(), static_cast<size_t>(-1), ""},
      {shrank, static_cast<size_t>(-1), shrank.message()},
      {Status::OK(), 10, cannot_write},
      {shrank, 10, shrank.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unchanged.message() + ", write_limit " +
                 std::to_string(c.write_limit));
    const FakeInputFile source(c.unchanged);
    FakeFileSystem fs;
    fs.write_limit = c.write_limit;
    std::unique_ptr<OutputFile> file;
    ASSERT_TRUE(fs.NewOutputFile("out", &file).ok());
    RecordingFile recording(std::move(file));
    // No step is added, so the pipeline joins nothing and hands the rows of `result` on to the
    // sink that WriteOutput supplies.
    const JoinPipeline pipeline(AttributesOf(result));
    TableRowSource rows(result);
    const Status s = WriteOutput(
        source, "T", pipeline.attributes(),
        [&](RowSink& sink) { pipeline.Run(rows, sink); }, &recording);
    EXPECT_EQ(s.ok(), c.message.empty());
    EXPECT_EQ(s.message(), c.message);
    // In the second case there is room for every write, yet no commit may happen. CheckUnchanged
    // must therefore be consulted before Commit, not after it.
    EXPECT_EQ(recording.commits, c.message.empty() ? 1 : 0);
    EXPECT_EQ(fs.outputs.count("out"), c.message.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace natjoin::internal
