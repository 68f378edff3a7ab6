// An input read in pieces, as a file too large for the address space left
// is: PieceLines gives the lines TakeLine() gives, wherever the pieces end,
// and a run on such an input, its tables held or spilled, writes exactly the
// output of every end-to-end case and example, or the message the same input
// gives in memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/fold.h"
#include "command/run.h"
#include "input/piece_lines.h"
#include "input/scan.h"
#include "output/output.h"
#include "spill/memory_plan.h"
#include "support/case_files.h"
#include "support/fake_file_system.h"
#include "support/file_bytes.h"
#include "support/memory_spill.h"
#include "support/temp_dir.h"
#include "util/large_allocator.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

// A file system whose inputs are files of `dir`, read in pieces of
// `piece_size` bytes and named in messages as given; the outputs are kept
// in memory.
class PieceFileSystem final : public FakeFileSystem {
 public:
  PieceFileSystem(fs::path dir, size_t piece_size)
      : dir_(std::move(dir)), piece_size_(piece_size) {}

  Status OpenInput(const std::string& path,
                   std::unique_ptr<InputFile>* input) override {
    const int fd = ::open((dir_ / path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Error(path + ": cannot open");
    *input = InputFile::ReadInPieces(path, fd, piece_size_);
    ::close(fd);
    return Status::OK();
  }

 private:
  fs::path dir_;
  size_t piece_size_;
};

// Piece sizes that end pieces within lines, line ends and CR LF pairs.
constexpr size_t kPieceSizes[] = {1, 2, 7, 4096};

class PieceInputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "cannot make a temporary directory";
  }

  // Opens `text`, written to a file, to be read in pieces of `piece_size`.
  std::unique_ptr<InputFile> InPieces(const std::string& text,
                                      size_t piece_size) {
    WriteBytes(temp_.path() / "in.txt", text);
    std::unique_ptr<InputFile> input;
    EXPECT_TRUE(PieceFileSystem(temp_.path(), piece_size)
                    .OpenInput("in.txt", &input)
                    .ok());
    return input;
  }

  const TempDir temp_{"natjoin-pieces-"};
};

TEST_F(PieceInputTest, LinesAreTheLinesTakeLineGives) {
  const std::string texts[] = {
      "a\nbb\n\nccc",
      "a\r\nbb\r\n\r\n",
      "\n\n\n",
      "x\r",
      "\r\r\n\r",
      std::string(50, 'l') + "\nm\n",
      "ends in a line end\n",
  };
  for (const std::string& text : texts) {
    for (const size_t piece_size : kPieceSizes) {
      SCOPED_TRACE(testing::Message()
                   << '"' << text << "\" in pieces of " << piece_size);
      const std::unique_ptr<InputFile> input = InPieces(text, piece_size);
      ASSERT_NE(input, nullptr);
      // The whole text, and the range from its second byte.
      for (const size_t begin : {size_t{0}, size_t{1}}) {
        const std::string_view range = std::string_view(text).substr(begin);
        PieceLines lines(*input, begin, text.size());
        size_t pos = 0;
        std::string_view line;
        while (pos < range.size()) {
          const std::string_view expected = TakeLine(range, &pos);
          ASSERT_TRUE(lines.Next(&line));
          EXPECT_EQ(line, expected);
          EXPECT_EQ(lines.offset(), begin + pos);
        }
        EXPECT_FALSE(lines.Next(&line));
      }
    }
  }
}

// Lines passed over, alone or between lines handed out, give the length
// and the commas of the lines TakeLine() gives, whatever the pieces.
TEST_F(PieceInputTest, SkippedLinesAreMeasuredAsTakeLineSplitsThem) {
  const std::string texts[] = {
      "a,b\nbb\n\n,c,c,",
      "a,\r\nbb\r\n\r\n",
      "\n,\n\n",
      "x\r",
      "\r\r\n\r",
      std::string(50, ',') + "\r\nm\n" + std::string(30, 'l'),
  };
  for (const std::string& text : texts) {
    for (const size_t piece_size : kPieceSizes) {
      SCOPED_TRACE(testing::Message()
                   << '"' << text << "\" in pieces of " << piece_size);
      const std::unique_ptr<InputFile> input = InPieces(text, piece_size);
      ASSERT_NE(input, nullptr);
      // Every line skipped, then every other line.
      for (const size_t every : {size_t{1}, size_t{2}}) {
        PieceLines lines(*input, 0, text.size());
        size_t pos = 0;
        for (size_t n = 0; pos < text.size(); ++n) {
          const std::string_view expected = TakeLine(text, &pos);
          if (n % every == 0) {
            uint64_t length = 0;
            size_t commas = 0;
            ASSERT_TRUE(lines.Skip(&length, &commas));
            EXPECT_EQ(length, expected.size());
            EXPECT_EQ(commas, static_cast<size_t>(std::count(
                                  expected.begin(), expected.end(), ',')));
          } else {
            std::string_view line;
            ASSERT_TRUE(lines.Next(&line));
            EXPECT_EQ(line, expected);
          }
          EXPECT_EQ(lines.offset(), pos);
        }
        uint64_t length = 0;
        size_t commas = 0;
        EXPECT_FALSE(lines.Skip(&length, &commas));
      }
    }
  }
}

// What PieceLines holds, seen in the bytes mapped for buffers of a piece or
// more, in whole pages: a piece while lines are short or skipped, a line
// skipped never whole, a longer line handed out in a buffer grown to
// its length at once, not by doubling, and nothing once the range is read.
TEST_F(PieceInputTest, HoldsAPieceOrTheLongLineHandedOutAndNeverASkippedOne) {
  constexpr size_t kPiece = InputFile::kPieceSize;
  constexpr size_t kPage = size_t{4} << 10;
  const std::string skipped(5 * kPiece, 'a');
  const std::string handed_out(4 * kPiece + 7, ',');
  const std::string text =
      "short\n" + skipped + "\nend\n" + handed_out + "\r\nlast";
  const std::unique_ptr<InputFile> input = InPieces(text, kPiece);
  ASSERT_NE(input, nullptr);
  const size_t before = MappedBytes();
  PieceLines lines(*input, 0, text.size());
  std::string_view line;
  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, "short");
  EXPECT_EQ(MappedBytes() - before, kPiece);

  uint64_t length = 0;
  size_t commas = 0;
  ASSERT_TRUE(lines.Skip(&length, &commas));
  EXPECT_EQ(length, skipped.size());
  EXPECT_EQ(MappedBytes() - before, kPiece);

  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, "end");
  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, handed_out);
  // The line and its CR LF: 4 MiB and 9 bytes, in whole pages.
  EXPECT_EQ(MappedBytes() - before, 4 * kPiece + kPage);
  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(lines.Next(&line));
  EXPECT_EQ(MappedBytes(), before);
}

// Through a whole run, whose budget holds every table, copied; and through
// the fold with no budget, which spills every table.
TEST(RunInPiecesTest, WritesTheOutputOfEveryCase) {
  const std::vector<CaseFile> cases =
      CaseFiles(NATJOIN_CASES_DIR, NATJOIN_EXAMPLES_DIR);
  ASSERT_FALSE(cases.empty());
  for (const CaseFile& c : cases) {
    for (const size_t piece_size : kPieceSizes) {
      SCOPED_TRACE(c.input.string() + " in pieces of " +
                   std::to_string(piece_size));
      const std::string expected = ReadBytes(c.expected);
      PieceFileSystem files(c.input.parent_path(), piece_size);
      const std::string name = c.input.filename().string();
      const Status s = RunJoin(name, "out.txt", &files);
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(files.outputs["out.txt"], expected);

      std::unique_ptr<InputFile> input;
      ASSERT_TRUE(files.OpenInput(name, &input).ok());
      InputLayout layout;
      ASSERT_TRUE(ScanInput(name, *input, &layout).ok());
      MemorySpillSpace space;
      Fold fold(layout, MemoryPlan::ForBudget(0), &space, input.get());
      fold.Start();
      std::unique_ptr<OutputFile> file;
      ASSERT_TRUE(files.NewOutputFile("spilled.txt", &file).ok());
      ASSERT_TRUE(WriteOutput(
                      *input, fold.name(), fold.attributes(),
                      [&](RowSink& sink) { fold.Run(sink); }, file.get())
                      .ok());
      EXPECT_EQ(files.outputs["spilled.txt"], expected);
    }
  }
}

TEST_F(PieceInputTest, RefusedInputGivesTheMessageItGivesInMemory) {
  const std::string inputs[] = {
      "JOIN\n--\nA(k int)\n1\n",
      "JOIN(A)\n--\nA k int\n1\n",
      "JOIN(A,B)\n--\nA(k int)\n1\n\n\nB(k int)\n1\n",
      "JOIN(A,B,C)\n--\nA(k int)\n1\n\nB(k int)\n2\n\n",
      "JOIN(A)\n--\nA(a int b)\n1,2\n",
      "JOIN(A)\n--\nA(a int, b int)\n1,2\n1,2,3\n",
      "JOIN(X,A)\n--\nA(k int)\n1\n\nB(k int)\n1\n",
  };
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text);
    FakeFileSystem memory;
    memory.inputs["in.txt"] = text;
    const Status expected = RunJoin("in.txt", "out.txt", &memory);
    ASSERT_FALSE(expected.ok());
    for (const size_t piece_size : kPieceSizes) {
      SCOPED_TRACE(piece_size);
      WriteBytes(temp_.path() / "in.txt", text);
      PieceFileSystem files(temp_.path(), piece_size);
      EXPECT_EQ(RunJoin("in.txt", "out.txt", &files).message(),
                expected.message());
      EXPECT_TRUE(files.outputs.empty());
    }
  }
}

}  // namespace
}  // namespace natjoin::internal
