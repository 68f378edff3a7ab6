// Tables and checks shared by the unit tests of Table: a small table to
// start from, and a check of its rows against a PlainTable.

#ifndef NATJOIN_TESTS_SUPPORT_TABLE_FIXTURES_H_
#define NATJOIN_TESTS_SUPPORT_TABLE_FIXTURES_H_

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "natjoin/table.h"
#include "support/plain_table.h"

namespace natjoin::internal {

// Checks GetRowNum and GetRow against the columns of `want`.
inline void CheckRows(const Table& t, const PlainTable& want) {
  EXPECT_EQ(t.GetRowNum(), static_cast<int>(want.RowCount()));
  if (want.columns.empty()) {
    EXPECT_EQ(t.GetRow(0), StringList());
    EXPECT_EQ(t.GetRow(7), StringList());
    return;
  }
  if (!want.Rectangular()) return;  // GetRow has no full rows
  const std::vector<StringList> rows = want.Rows();
  for (size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(t.GetRow(static_cast<int>(k)), rows[k]) << "row " << k;
  }
  EXPECT_THROW(t.GetRow(static_cast<int>(rows.size())), std::out_of_range);
}

// The table A int, B char named T with the rows (1, x) and (2, y).
inline Table TwoByTwo() {
  return ToTable({"T", {"A", "B"}, {"int", "char"}, {{"1", "x"}, {"2", "y"}}});
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_TABLE_FIXTURES_H_
