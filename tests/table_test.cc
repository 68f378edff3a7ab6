#include "natjoin/table.h"

#include <gtest/gtest.h>

namespace natjoin {
namespace {

TEST(TableTest, Smoke) {
  Table t("T");
  t.SetAttribs({"a", "b"}, {"int", "char", "text"});
  t.InsertRow({"1", "x"});
  EXPECT_EQ(t.GetRowNum(), 1);
}

}  // namespace
}  // namespace natjoin
