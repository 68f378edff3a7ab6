// Snap(): a table read into a PlainTable with every accessor checked against
// the others, for tests.

#ifndef NATJOIN_TESTS_SUPPORT_SNAP_H_
#define NATJOIN_TESTS_SUPPORT_SNAP_H_

#include <gtest/gtest.h>

#include <vector>

#include "natjoin/table.h"
#include "support/plain_table.h"
#include "support/quote.h"

namespace natjoin::internal {

// Reads `t` through its positional accessors and checks that the list
// accessors agree with them, and, when its columns are all as long, that
// GetRowNum and GetRow give its rows.
inline PlainTable Snap(const Table& t) {
  const PlainTable plain = ToPlain(t);
  EXPECT_EQ(t.GetANames(), plain.names);
  EXPECT_EQ(t.GetATypes(), plain.types);
  if (!plain.Rectangular()) return plain;
  const std::vector<StringList> rows = plain.Rows();
  EXPECT_EQ(t.GetRowNum(), static_cast<int>(rows.size()))
      << "rows of " << Quote(t.GetName());
  for (size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(t.GetRow(static_cast<int>(k)), rows[k]) << "row " << k;
  }
  return plain;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_SNAP_H_
