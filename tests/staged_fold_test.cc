// The fold of tables that do not fit in memory, run with no budget at all
// (every table spilled, cut into as many partitions and chunks as allowed),
// must write exactly the output of every end-to-end case and example.

#include "driver/staged_fold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/output.h"
#include "driver/scan.h"
#include "support/case_files.h"
#include "support/fake_file_system.h"
#include "support/file_bytes.h"
#include "support/memory_spill.h"
#include "table/grace_join.h"
#include "table/group_order.h"
#include "table/value_list.h"

namespace natjoin::internal {
namespace {

TEST(StagedFoldTest, SpillingEveryTableWritesTheOutputOfEveryCase) {
  const std::vector<CaseFile> cases =
      CaseFiles(NATJOIN_CASES_DIR, NATJOIN_EXAMPLES_DIR);
  ASSERT_FALSE(cases.empty());
  for (const CaseFile& c : cases) {
    SCOPED_TRACE(c.input.string());
    FakeFileSystem files;
    files.inputs["in.txt"] = ReadBytes(c.input);
    std::unique_ptr<InputFile> input;
    ASSERT_TRUE(files.OpenInput("in.txt", &input).ok());
    InputLayout layout;
    if (!ScanInput("in.txt", input->bytes(), &layout).ok()) continue;
    std::unique_ptr<OutputFile> file;
    ASSERT_TRUE(files.NewOutputFile("out.txt", &file).ok());
    MemorySpillSpace space;
    StagedFold fold(layout, /*budget=*/0, &space);
    fold.Start();
    ASSERT_TRUE(WriteOutput(*input, fold.name(), fold.attributes(), fold.rows(),
                            file.get())
                    .ok());
    EXPECT_EQ(files.outputs["out.txt"], ReadBytes(c.expected));
  }
}

// The text of a two-table input whose second table B(k, v) has `rows` rows.
std::string InputWithRows(size_t rows) {
  std::string text = "JOIN(A,B)\n--\nA(k int)\n1\n\nB(k int, v text)\n";
  for (size_t r = 0; r < rows; ++r) {
    text += std::to_string(r % 7);
    text += ",v\n";
  }
  return text;
}

// Regression: the estimate counted a copy in group order of every joined
// table, even of tables too small ever to be copied, so that a fold of such
// tables near the budget spilled when it fitted.
TEST(HeldBytesOfFoldTest, CountsACopyOnlyOfTablesLargeEnoughToBeCopied) {
  for (const size_t rows :
       {size_t{10}, (size_t{1} << 18) - 1, size_t{1} << 18}) {
    SCOPED_TRACE(rows);
    const std::string text = InputWithRows(rows);
    InputLayout layout;
    ASSERT_TRUE(ScanInput("in.txt", text, &layout).ok());
    const BlockLayout& b = layout.blocks[1];
    const uint64_t held = GraceJoin::HeldBytes(rows, 2, 0);
    const uint64_t copy =
        b.rows.size() + uint64_t{rows} * 2 * sizeof(PackedValue);
    EXPECT_EQ(HeldBytesOfFold(layout),
              GroupOrderCopy::MayCopy(rows) ? held + copy : held);
  }
  EXPECT_FALSE(GroupOrderCopy::MayCopy((size_t{1} << 18) - 1));
  EXPECT_TRUE(GroupOrderCopy::MayCopy(size_t{1} << 18));
}

}  // namespace
}  // namespace natjoin::internal
