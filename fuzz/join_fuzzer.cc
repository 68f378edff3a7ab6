// Fuzzes the natural join: two tables decoded from the bytes are joined with
// operator+, and the result is checked against the nested-loop join of
// tests/support/reference.h. Names, types and values come from small sets,
// so that names collide, differ only in case or sort differently once
// lower-cased, and rows match. The product is joined once more with the right
// operand, and both products are checked only after the operands are gone, so
// that a product depending on an operand's storage shows up.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "natjoin/table.h"
#include "support/plain_table.h"
#include "support/reference.h"

namespace natjoin::internal {
namespace {

// '_' sorts between the upper and the lower case letters, and bytes from
// 0x80 up after both, so that ordering by bytes or by signed chars shows.
const char* const kNames[] = {"",   "a",  "A",  "b",  "B", "_",       "ab",
                              "aB", "Ab", "AB", "a_", "Z", "\xc3\xa9"};
const char* const kTypes[] = {"int", "INT", "text", ""};
const char* const kValues[] = {"", "1", "2", "01", "x"};
// Values from 65535 bytes up are stored apart from shorter ones.
const size_t kLongSizes[] = {65534, 65535, 65536};

// A short value, or rarely a long one, so that most inputs stay fast.
std::string DecodeValue(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    return std::string(in.PickValueInArray(kLongSizes), 'L');
  }
  return in.PickValueInArray(kValues);
}

// A table of up to 6 attributes, in the order decoded or sorted by
// lower-cased name, and up to 6 rows.
PlainTable DecodeTable(FuzzedDataProvider& in, const char* name) {
  PlainTable t(name, {}, {});
  const int columns = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < columns; ++i) {
    const char* attribute = in.PickValueInArray(kNames);
    t.AddAttribute(attribute, in.PickValueInArray(kTypes));
  }
  if (columns > 0 && in.ConsumeBool()) reference::SortByLowerCasedName(&t);
  const int rows = columns > 0 ? in.ConsumeIntegralInRange(0, 6) : 0;
  for (int r = 0; r < rows; ++r) {
    StringList row;
    for (int i = 0; i < columns; ++i) row.push_back(DecodeValue(in));
    t.AddRow(row);
  }
  return t;
}

[[noreturn]] void Mismatch(const char* what, size_t at) {
  std::fprintf(stderr, "join_fuzzer: %s differ (at %zu)\n", what, at);
  std::abort();
}

// Checks `actual` through its positional accessors and its rows.
void CheckEqual(const Table& actual, const PlainTable& expected) {
  if (!(ToPlain(actual) == expected)) Mismatch("tables", 0);
  if (static_cast<size_t>(actual.GetRowNum()) != expected.RowCount()) {
    Mismatch("row counts", expected.RowCount());
  }
  const std::vector<StringList> rows = expected.Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (actual.GetRow(static_cast<int>(i)) != rows[i]) Mismatch("rows", i);
  }
}

void JoinOne(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const PlainTable left = DecodeTable(in, "L");
  const bool self_join = in.ConsumeBool();
  const PlainTable right = self_join ? left : DecodeTable(in, "R");
  const PlainTable expected = reference::NestedLoopJoin(left, right);
  const PlainTable expected_again = reference::NestedLoopJoin(expected, right);

  Table product;
  Table product_again;
  {
    const Table left_table = ToTable(left);
    const Table right_table = self_join ? left_table : ToTable(right);
    product = left_table + (self_join ? left_table : right_table);
    product_again = product + right_table;
  }
  CheckEqual(product, expected);
  CheckEqual(product_again, expected_again);
}

}  // namespace
}  // namespace natjoin::internal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  natjoin::internal::JoinOne(data, size);
  return 0;
}
