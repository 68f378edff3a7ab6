// Unit tests of JoinPipeline, the evaluation of a chain of joins as one pass,
// through a whole run of natjoin: whole inputs are folded and written, and the
// output must be exactly what joining the tables one at a time gives, whether
// the fold holds every table or runs in phases and spills. The inputs repeat
// tables on purpose, with and without duplicate rows, since a table joined
// again where it cannot change a row adds no step.

#include "join/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "command/fold.h"
#include "command/run.h"
#include "input/reader.h"
#include "input/scan.h"
#include "output/output.h"
#include "spill/memory_plan.h"
#include "support/fake_file_system.h"
#include "support/memory_spill.h"
#include "support/reference.h"
#include "table/row_stream.h"

namespace natjoin::internal {
namespace {

// Runs natjoin on `text`; the output, or the error.
std::string OutputOf(std::string_view text) {
  FakeFileSystem fs;
  fs.inputs["in.txt"] = text;
  const Status s = RunJoin("in.txt", "out.txt", &fs);
  if (!s.ok()) return "error: " + s.message();
  return fs.outputs["out.txt"];
}

// The output of the fold of `text`, which ScanInput() accepts, in the
// memory `plan` gives, spilling to memory.
std::string FoldOutputOf(std::string_view text, const MemoryPlan& plan) {
  FakeFileSystem fs;
  fs.inputs["in.txt"] = text;
  std::unique_ptr<InputFile> input;
  EXPECT_TRUE(fs.OpenInput("in.txt", &input).ok());
  InputLayout layout;
  EXPECT_TRUE(ScanInput("in.txt", input->bytes(), &layout).ok());
  MemorySpillSpace space;
  Fold fold(layout, plan, &space);
  fold.Start();
  std::unique_ptr<OutputFile> file;
  EXPECT_TRUE(fs.NewOutputFile("out.txt", &file).ok());
  const Status s = WriteOutput(
      *input, fold.name(), fold.attributes(),
      [&](RowSink& sink) { fold.Run(sink); }, file.get());
  if (!s.ok()) return "error: " + s.message();
  return fs.outputs["out.txt"];
}

std::string Expected(std::string_view text) {
  reference::PlainInput plain;
  if (!reference::ReadInput(text, &plain)) return "refused";
  return reference::Echo(text) + reference::TextForm(reference::Fold(plain));
}

struct FoldCase {
  const char* label;
  std::string text;
};

TEST(PipelineTest, RepeatedTablesGiveTheFoldOfEveryJoin) {
  const FoldCase cases[] = {
      {"a distinct table listed again changes nothing",
       "JOIN(A,B,A,B,A)\n--\nA(k int)\n1\n2\n\nB(k int, v t)\n1,x\n1,y\n"
       "\nX(z z)\n\nX(z z)\n\nX(z z)\n"},
      {"duplicate rows multiply on every repeat",
       "JOIN(A,A,A,A)\n--\nA(k int)\n7\n7\n\nX(z z)\n\nX(z z)\n\nX(z z)\n"},
      {"a table whose attributes were added by an earlier step",
       "JOIN(S,T,T,T)\n--\nS(a int)\n1\n2\n\nT(b int)\n5\n6\n\nX(z z)\n"
       "\nX(z z)\n"},
      {"the starting table joined again with rows of equal keys",
       "JOIN(A,A)\n--\nA(k int, v t)\n1,x\n1,y\n2,z\n\nX(z z)\n"},
      {"an equal name of another type widens the result on every repeat",
       "JOIN(A,B,B,B)\n--\nA(a int)\n1\n\nB(a text)\nq\n\nX(z z)\n\nX(z z)\n"},
      {"repeats after the result has no rows",
       "JOIN(A,B,A,B)\n--\nA(k int)\n1\n\nB(k int)\n2\n\nX(z z)\n\nX(z z)\n"},
      {"several blocks of one name, each joined on every entry",
       "JOIN(A,A,A)\n--\nA(k int)\n1\n2\n\nA(k int)\n2\n2\n\nA(k int, v t)\n"
       "2,p\n"},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OutputOf(c.text), Expected(c.text));
  }
}

// Appends `rows` row lines of `width` values, each 0 or 1 as pick(2) gives,
// and the empty line that ends the block.
template <typename Pick>
void AppendBlockRows(int rows, size_t width, Pick& pick, std::string* text) {
  for (; rows > 0; --rows) {
    for (size_t i = 0; i < width; ++i) {
      *text += std::string(i ? "," : "") + std::to_string(pick(2));
    }
    *text += "\n";
  }
  *text += "\n";
}

// Random inputs of a few small tables over a few attributes and values, with
// join lists that repeat names: every fold must match the reference.
TEST(PipelineTest, MatchesTheReferenceFoldOnRandomChains) {
  std::mt19937 rng(20261215);
  auto pick = [&rng](int n) {
    return static_cast<int>(rng() % static_cast<unsigned>(n));
  };
  const char* const kAttributes[] = {"a int", "b int", "b text", "c int"};
  const char* const kNames[] = {"P", "Q", "R"};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const int entries = 1 + pick(6);
    std::string text = "JOIN(";
    for (int e = 0; e < entries; ++e) {
      text += std::string(e ? "," : "") + kNames[e == 0 ? 0 : pick(3)];
    }
    text += ")\n--\n";
    for (int b = 0; b < entries; ++b) {
      text += kNames[pick(3)];
      text += "(";
      const int first = pick(4);
      const int width = 1 + pick(2);
      for (int i = 0; i < width && first + i < 4; ++i) {
        text += std::string(i ? ", " : "") + kAttributes[first + i];
      }
      text += ")\n";
      const int columns = std::min(width, 4 - first);
      AppendBlockRows(pick(4), static_cast<size_t>(columns), pick, &text);
    }
    const std::string expected = Expected(text);
    if (expected == "refused") continue;
    ASSERT_EQ(OutputOf(text), expected) << "input:\n" << text;
    // No memory spills every table; 5000 bytes hold a few tables a phase.
    for (const uint64_t budget : {0, 5000}) {
      ASSERT_EQ(FoldOutputOf(text, MemoryPlan::ForBudget(budget)), expected)
          << "budget " << budget << ", input:\n"
          << text;
    }
  }
}

// Random inputs whose attribute names come in mixed case, and in
// lower-cased order or out of it, so that the merge meets names equal once
// lower-cased and lists it cannot walk in order: every fold must match the
// reference.
TEST(PipelineTest, MatchesTheReferenceFoldOnUnsortedMixedCaseChains) {
  std::mt19937 rng(20261216);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const kNames[] = {"a", "A", "b", "B", "ab", "aB", "Ab", "c"};
  const char* const kTypes[] = {"int", "text"};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const size_t entries = 1 + pick(6);
    std::string text = "JOIN(";
    for (size_t e = 0; e < entries; ++e) {
      text += std::string(e ? "," : "") + "PQR"[e == 0 ? 0 : pick(3)];
    }
    text += ")\n--\n";
    for (size_t b = 0; b < entries; ++b) {
      text += "PQR"[pick(3)];
      std::vector<std::string> names(1 + pick(4));
      for (std::string& name : names) name = kNames[pick(8)];
      if (pick(2) == 0) {
        std::sort(names.begin(), names.end(),
                  [](const std::string& x, const std::string& y) {
                    return reference::ByteLess(reference::Lower(x),
                                               reference::Lower(y));
                  });
      }
      text += "(";
      for (size_t i = 0; i < names.size(); ++i) {
        text += (i ? ", " : "") + names[i] + " " + kTypes[pick(2)];
      }
      text += ")\n";
      AppendBlockRows(static_cast<int>(pick(3)), names.size(), pick, &text);
    }
    const std::string expected = Expected(text);
    if (expected == "refused") continue;
    ASSERT_EQ(OutputOf(text), expected) << "input:\n" << text;
  }
}

// Regression: an entry naming n blocks and listed n times joined every block
// at every entry, n * n tables (10 billion for 100,000 blocks), although
// once joining its blocks has only left rows out, joining them yet again
// cannot change the result. Blocks that each add an attribute are joined
// twice: the second time, each only leaves rows out.
TEST(PipelineTest, EntryListedAgainIsPassedOverOnceItOnlyLeavesRowsOut) {
  constexpr int kBlocks = 80;
  struct Case {
    std::string label;
    std::string text;
    size_t passes;
  };
  const Case cases[] = {
      {"equal blocks", "T(k int, v int)\n1,2\n", 1},
      {"blocks of their own attributes", "T(a%d int)\n%d\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text = "JOIN(T";
    for (int i = 1; i < kBlocks; ++i) text += ",T";
    text += ")\n--\n";
    char block[64];
    for (int i = 0; i < kBlocks; ++i) {
      std::snprintf(block, sizeof(block), c.text.c_str(), 1000 + i, i);
      text += std::string(block) + "\n";
    }
    InputLayout layout;
    ASSERT_TRUE(ScanInput("in.txt", text, &layout).ok());
    MemorySpillSpace space;
    Fold fold(layout, MemoryPlan::ForBudget(UINT64_MAX), &space);
    fold.Start();
    ASSERT_NE(fold.held_pipeline(), nullptr);
    EXPECT_EQ(fold.held_pipeline()->add_step_calls(), c.passes * kBlocks);
    EXPECT_EQ(space.files_created(), 0u);
    EXPECT_EQ(OutputOf(text), Expected(text));
  }
}

// A caller that lets a table go before the result's attributes gives the
// attributes to view: the result's attributes must view those strings, not
// the table's.
TEST(PipelineTest, ResultViewsTheAttributesGivenWithATable) {
  const std::string text = "k int v text";  // outlives the pipeline
  const std::vector<AttributeRef> given = {
      {std::string_view(text).substr(0, 1),
       std::string_view(text).substr(2, 3)},
      {std::string_view(text).substr(6, 1),
       std::string_view(text).substr(8, 4)}};
  Table right("B");
  right.SetAttribs({"k", "v"}, {"int", "text"});
  right.InsertRow({"1", "x"});
  JoinPipeline pipeline({given[0]});
  EXPECT_FALSE(pipeline.AddStep(right, 0, given));
  ASSERT_EQ(pipeline.width(), 2u);
  for (const AttributeRef& a : pipeline.attributes()) {
    EXPECT_TRUE(a.name.data() >= text.data() &&
                a.name.data() < text.data() + text.size())
        << a.name;
  }
  EXPECT_EQ(pipeline.attributes()[1].name, "v");
  EXPECT_EQ(pipeline.attributes()[1].type, "text");
}

// The rows of a table of text values. When the views do not last, each row
// is copied into one buffer that the next row overwrites.
class ListedRows final : public RowSource {
 public:
  ListedRows(const std::vector<std::vector<std::string>>& rows, bool views_last)
      : rows_(rows), views_last_(views_last) {}

  bool Next(std::string_view* values) override {
    if (next_ == rows_.size()) return false;
    const std::vector<std::string>& row = rows_[next_++];
    if (views_last_) {
      std::copy(row.begin(), row.end(), values);
      return true;
    }
    copy_ = row;
    std::copy(copy_.begin(), copy_.end(), values);
    return true;
  }
  bool ViewsLast() const override { return views_last_; }

 private:
  const std::vector<std::vector<std::string>>& rows_;
  const bool views_last_;
  size_t next_ = 0;
  std::vector<std::string> copy_;
};

class ListingSink final : public RowSink {
 public:
  explicit ListingSink(size_t width) : width_(width) {}
  void Write(const std::string_view* values) override {
    rows.emplace_back(values, values + width_);
  }
  std::vector<std::vector<std::string>> rows;

 private:
  size_t width_;
};

// A first table too large for the caches is probed many rows ahead when the
// starting rows' views last, and a batch at a time when they do not. Either
// way the rows must come out as nested loops over S(a, s), T(a, b) and
// U(b, c) meet them, for T's keys distinct or repeated; a third of S's keys
// are not in T, and S is read in several windows.
TEST(PipelineTest, FirstTableProbedAheadGivesTheNestedLoopRows) {
  constexpr int kStartRows = 40000;
  constexpr int kTableRows = 70000;
  struct Case {
    const char* label;
    int key_count;  // T's distinct keys
  };
  for (const Case c : {Case{"distinct keys", kTableRows},
                       Case{"repeated keys", kTableRows / 3}}) {
    std::mt19937 random(7);
    std::vector<std::vector<std::string>> s_rows;
    for (int i = 0; i < kStartRows; ++i) {
      const auto key = static_cast<int>(random() % (c.key_count * 3 / 2));
      s_rows.push_back({"k" + std::to_string(key), "s" + std::to_string(i)});
    }
    Table t("T");
    t.SetAttribs({"a", "b"}, {"text", "int"});
    std::vector<std::vector<std::string>> t_rows;
    for (int j = 0; j < kTableRows; ++j) {
      t_rows.push_back(
          {"k" + std::to_string(j % c.key_count), std::to_string(j % 5)});
      t.InsertRow(t_rows.back());
    }
    Table u("U");
    u.SetAttribs({"b", "c"}, {"int", "text"});
    const std::vector<std::vector<std::string>> u_rows = {
        {"1", "x"}, {"3", "y"}, {"1", "z"}, {"4", "w"}};
    for (const auto& row : u_rows) u.InsertRow(row);

    std::vector<std::vector<std::string>> expected;
    std::map<std::string, std::vector<int>> t_by_key;
    for (int j = 0; j < kTableRows; ++j) t_by_key[t_rows[j][0]].push_back(j);
    for (const auto& start : s_rows) {
      for (const int j : t_by_key[start[0]]) {
        for (const auto& last : u_rows) {
          if (last[0] != t_rows[j][1]) continue;
          expected.push_back({start[0], t_rows[j][1], last[1], start[1]});
        }
      }
    }
    const std::string types[] = {"text", "text"};
    JoinPipeline pipeline({{"a", types[0]}, {"s", types[1]}});
    pipeline.AddStep(t, 0);
    pipeline.AddStep(u, 1);
    std::vector<std::string_view> names;
    for (const AttributeRef& a : pipeline.attributes()) names.push_back(a.name);
    ASSERT_EQ(names, (std::vector<std::string_view>{"a", "b", "c", "s"}));
    for (const bool views_last : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << c.label << (views_last ? ", views last" : ", copied"));
      ListedRows source(s_rows, views_last);
      ListingSink sink(pipeline.width());
      pipeline.Run(source, sink);
      EXPECT_EQ(sink.rows, expected);
    }
  }
}

// Tables large enough that a step reads its rows in the order of its
// index's groups, once enough of them were visited, at two levels of a
// chain: the first step's groups hold 300 rows spread over its table, and
// the second step's key comes from the first step's rows. One value is
// longer than a packed value holds. The rows must come out as nested loops
// over the tables meet them, before the switch to the copy and after.
TEST(PipelineTest, LargeTablesOfRepeatedKeysKeepTheNestedLoopOrder) {
  constexpr int kMiddleRows = 300000;
  constexpr int kKeys = 1000;
  constexpr int kValues = kMiddleRows / 2;
  const std::string long_value(70000, 'x');
  auto value = [&](int m) {
    return m == 0 ? long_value : "v" + std::to_string(m);
  };
  std::string text = "JOIN(S,T,U)\n--\nS(a int)\n";
  std::vector<int> start;
  for (int i = 0; i < 200; ++i) start.push_back(i * 37 % kKeys);
  start.push_back(0);  // the long value's key again, after the switch
  for (int a : start) text += std::to_string(a) + "\n";
  text += "\nT(a int, b text)\n";
  for (int j = 0; j < kMiddleRows; ++j) {
    text += std::to_string(j % kKeys) + "," + value(j % kValues) + "\n";
  }
  text += "\nU(b text, c int)\n";
  for (int k = 0; k < 2 * kValues; ++k) {
    text += value(k % kValues) + "," + std::to_string(k) + "\n";
  }
  std::string expected = text + "\nresult(a int, b text, c int)\n";
  for (int a : start) {
    for (int j = a; j < kMiddleRows; j += kKeys) {
      const int m = j % kValues;
      for (int k : {m, m + kValues}) {
        expected +=
            std::to_string(a) + "," + value(m) + "," + std::to_string(k) + "\n";
      }
    }
  }
  EXPECT_EQ(OutputOf(text), expected);
}

}  // namespace
}  // namespace natjoin::internal
