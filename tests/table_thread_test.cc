// Unit tests of Table in several threads at once.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natjoin/table.h"
#include "support/plain_table.h"
#include "support/snap.h"
#include "support/table_fixtures.h"

namespace natjoin::internal {
namespace {

// The name and value that thread `id` adds to its tables. Built by append:
// g++ 12 warns wrongly of an overlapping copy in "t" + std::to_string(id).
std::string Tag(int id) {
  std::string tag = "t";
  tag += std::to_string(id);
  return tag;
}

// Copies of one table share its bytes but nothing they change: each copy is
// made and changed in a thread of its own while the source is read in a
// third, and the copies made before the threads start are changed too.
TEST(TableThreadTest, CopiesChangeConcurrently) {
  const Table source = TwoByTwo();
  const PlainTable source_want = Snap(source);
  std::vector<Table> made_before = {source, source};
  std::vector<Table> made_inside(2);
  const auto change = [&source](int id, Table& before, Table& inside) {
    const std::string tag = Tag(id);
    for (int i = 0; i < 200; ++i) before.InsertRow({std::to_string(i), tag});
    before.InsertAttrib(2, tag, "text");
    inside = source;
    inside.InsertRow({"3", tag});
    inside.InsertColumn(2, {tag, tag, tag});
    Table reset(source);
    reset.SetAttribs({tag}, {"int"});
    reset.InsertRow({tag});
    inside = inside + reset;
  };
  std::thread first(change, 0, std::ref(made_before[0]),
                    std::ref(made_inside[0]));
  std::thread second(change, 1, std::ref(made_before[1]),
                     std::ref(made_inside[1]));
  std::ostringstream text;
  for (int i = 0; i < 20; ++i) text << source;
  first.join();
  second.join();

  EXPECT_EQ(Snap(source), source_want);
  for (int id = 0; id < 2; ++id) {
    SCOPED_TRACE("thread " + std::to_string(id));
    const std::string tag = Tag(id);
    const Table& before = made_before[id];
    EXPECT_EQ(before.GetANames(), (StringList{"A", tag, "B"}));
    ASSERT_EQ(before.GetRowNum(), 202);
    EXPECT_EQ(before.GetColumn(1)[201], "199");
    EXPECT_EQ(before.GetColumn(3)[201], tag);
    EXPECT_EQ(Snap(made_inside[id]),
              (PlainTable::WithColumns(
                  "result", {"A", "B", tag}, {"int", "char", "int"},
                  {{"1", "2", "3"}, {tag, tag, tag}, {tag, tag, tag}})));
  }
}

}  // namespace
}  // namespace natjoin::internal
