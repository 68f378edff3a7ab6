// Fuzzes the natural join: two tables decoded from the bytes are joined with
// operator+, and the result is checked against a plain nested-loop join
// written here from the rules of the join. Names, types and values come from
// small sets, so that names collide, differ only in case or sort differently
// once lower-cased, and rows match. The product is joined once more with the
// right operand, and both products are checked only after the operands are
// gone, so that a product depending on an operand's storage shows up.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "natjoin/table.h"

namespace natjoin {
namespace {

// '_' sorts between the upper and the lower case letters, and bytes from
// 0x80 up after both, so that ordering by bytes or by signed chars shows.
const char* const kNames[] = {"",   "a",  "A",  "b",  "B", "_",       "ab",
                              "aB", "Ab", "AB", "a_", "Z", "\xc3\xa9"};
const char* const kTypes[] = {"int", "INT", "text", ""};
const char* const kValues[] = {"", "1", "2", "01", "x"};

// A table as plain lists: the form the reference join works on.
struct PlainTable {
  StringList names;
  StringList types;
  std::vector<StringList> rows;
};

bool ByteLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

PlainTable DecodeTable(FuzzedDataProvider& in) {
  PlainTable t;
  const int columns = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < columns; ++i) {
    t.names.push_back(in.PickValueInArray(kNames));
    t.types.push_back(in.PickValueInArray(kTypes));
  }
  if (columns > 0 && in.ConsumeBool()) {
    std::vector<size_t> order(columns);
    for (int i = 0; i < columns; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&t](size_t a, size_t b) {
      return ByteLess(Lower(t.names[a]), Lower(t.names[b]));
    });
    PlainTable sorted;
    for (size_t i : order) {
      sorted.names.push_back(t.names[i]);
      sorted.types.push_back(t.types[i]);
    }
    t = sorted;
  }
  const int rows = columns > 0 ? in.ConsumeIntegralInRange(0, 6) : 0;
  for (int r = 0; r < rows; ++r) {
    StringList row;
    for (int i = 0; i < columns; ++i) {
      row.push_back(in.PickValueInArray(kValues));
    }
    t.rows.push_back(row);
  }
  return t;
}

Table MakeTable(const std::string& name, const PlainTable& plain) {
  Table t(name);
  if (plain.names.empty()) return t;
  t.SetAttribs(plain.names, plain.types);
  for (const StringList& row : plain.rows) t.InsertRow(row);
  return t;
}

// The join written as plainly as its rules: merge the attribute lists one
// step at a time, then pair every left row with every right row.
PlainTable NestedLoopJoin(const PlainTable& left, const PlainTable& right) {
  struct Source {
    bool from_left;
    size_t column;
  };
  std::vector<Source> sources;
  std::vector<std::pair<size_t, size_t>> common;
  size_t l = 0;
  size_t r = 0;
  while (l < left.names.size() && r < right.names.size()) {
    const std::string& ln = left.names[l];
    const std::string& rn = right.names[r];
    if (ln == rn && left.types[l] == right.types[r]) {
      common.emplace_back(l, r);
      sources.push_back({true, l++});
      ++r;
    } else if (ByteLess(Lower(ln), Lower(rn))) {
      sources.push_back({true, l++});
    } else if (ByteLess(Lower(rn), Lower(ln))) {
      sources.push_back({false, r++});
    } else if (ln == rn) {
      sources.push_back({true, l++});
      sources.push_back({false, r++});
    } else if (ByteLess(ln, rn)) {
      sources.push_back({true, l++});
    } else {
      sources.push_back({false, r++});
    }
  }
  while (l < left.names.size()) sources.push_back({true, l++});
  while (r < right.names.size()) sources.push_back({false, r++});

  PlainTable result;
  for (const Source& s : sources) {
    const PlainTable& t = s.from_left ? left : right;
    result.names.push_back(t.names[s.column]);
    result.types.push_back(t.types[s.column]);
  }
  for (const StringList& lrow : left.rows) {
    for (const StringList& rrow : right.rows) {
      const bool match =
          std::all_of(common.begin(), common.end(), [&](const auto& pair) {
            return lrow[pair.first] == rrow[pair.second];
          });
      if (!match) continue;
      StringList row;
      for (const Source& s : sources) {
        row.push_back(s.from_left ? lrow[s.column] : rrow[s.column]);
      }
      result.rows.push_back(row);
    }
  }
  return result;
}

[[noreturn]] void Mismatch(const char* what, size_t at) {
  std::fprintf(stderr, "join_fuzzer: %s differ (at %zu)\n", what, at);
  std::abort();
}

void CheckEqual(const Table& actual, const PlainTable& expected) {
  if (actual.GetName() != "result") Mismatch("names of the product", 0);
  if (actual.GetANames() != expected.names) Mismatch("attribute names", 0);
  if (actual.GetATypes() != expected.types) Mismatch("attribute types", 0);
  if (static_cast<size_t>(actual.GetRowNum()) != expected.rows.size()) {
    Mismatch("row counts", expected.rows.size());
  }
  for (size_t i = 0; i < expected.rows.size(); ++i) {
    if (actual.GetRow(static_cast<int>(i)) != expected.rows[i]) {
      Mismatch("rows", i);
    }
  }
}

void JoinOne(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const PlainTable left = DecodeTable(in);
  const bool self_join = in.ConsumeBool();
  const PlainTable right = self_join ? left : DecodeTable(in);
  const PlainTable expected = NestedLoopJoin(left, right);
  const PlainTable expected_again = NestedLoopJoin(expected, right);

  Table product;
  Table product_again;
  {
    const Table left_table = MakeTable("L", left);
    const Table right_table = self_join ? left_table : MakeTable("R", right);
    product = left_table + (self_join ? left_table : right_table);
    product_again = product + right_table;
  }
  CheckEqual(product, expected);
  CheckEqual(product_again, expected_again);
}

}  // namespace
}  // namespace natjoin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  natjoin::JoinOne(data, size);
  return 0;
}
