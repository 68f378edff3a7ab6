// Rel: a table as plain lists, for comparing tables in tests and printing
// them in failure messages; ToRel and ToTable convert.

#ifndef NATJOIN_TESTS_REL_H_
#define NATJOIN_TESTS_REL_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "natjoin/table.h"
#include "quote.h"

namespace natjoin {

struct Rel {
  std::string name;
  StringList names;
  StringList types;
  std::vector<StringList> rows;

  bool operator==(const Rel&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rel& r) {
  os << Quote(r.name) << "(";
  for (size_t i = 0; i < r.names.size(); ++i) {
    os << (i ? ", " : "") << Quote(r.names[i]) << " "
       << (i < r.types.size() ? Quote(r.types[i]) : "?");
  }
  os << ")";
  for (const StringList& row : r.rows) {
    os << "\n  ";
    for (size_t i = 0; i < row.size(); ++i)
      os << (i ? "," : "") << Quote(row[i]);
  }
  return os;
}

inline Rel ToRel(const Table& t) {
  Rel r{t.GetName(), t.GetANames(), t.GetATypes(), {}};
  EXPECT_EQ(static_cast<int>(r.names.size()), t.GetColNum());
  for (int k = 0; k < t.GetRowNum(); ++k) r.rows.push_back(t.GetRow(k));
  // Every column holds exactly GetRowNum() values.
  for (int pos = 1; pos <= t.GetColNum(); ++pos) {
    EXPECT_EQ(t.GetColumn(pos).size(), static_cast<size_t>(t.GetRowNum()))
        << "column " << pos << " of " << Quote(t.GetName());
  }
  return r;
}

inline Table ToTable(const Rel& r) {
  Table t(r.name);
  if (!r.names.empty()) t.SetAttribs(r.names, r.types);
  for (const StringList& row : r.rows) t.InsertRow(row);
  return t;
}

}  // namespace natjoin

#endif  // NATJOIN_TESTS_REL_H_
