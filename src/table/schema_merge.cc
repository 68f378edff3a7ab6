#include "table/schema_merge.h"

#include <algorithm>
#include <string>

#include "natjoin/table.h"

namespace natjoin {

namespace {

unsigned char LowerByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// Compares LowerCase(a) with LowerCase(b) as unsigned bytes, a prefix first,
// without making the copies. Returns <0, 0 or >0.
int CompareLowerCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = LowerByte(a[i]);
    const unsigned char y = LowerByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

std::string LowerCase(const std::string& s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(LowerByte(c));
  return lower;
}

MergedSchema MergeSchemas(const std::vector<AttributeRef>& left,
                          const std::vector<AttributeRef>& right) {
  MergedSchema schema;
  schema.origins.reserve(left.size() + right.size());
  size_t l = 0;
  size_t r = 0;
  auto append_left = [&] { schema.origins.push_back({true, l++}); };
  auto append_right = [&] { schema.origins.push_back({false, r++}); };
  while (l < left.size() && r < right.size()) {
    const AttributeRef& la = left[l];
    const AttributeRef& ra = right[r];
    const int order = CompareLowerCase(la.name, ra.name);
    if (order < 0) {
      append_left();
    } else if (order > 0) {
      append_right();
    } else if (la.name != ra.name) {
      if (la.name < ra.name) {
        append_left();
      } else {
        append_right();
      }
    } else if (la.type == ra.type) {
      schema.left_key.push_back(l);
      schema.right_key.push_back(r);
      append_left();
      ++r;
    } else {
      append_left();
      append_right();
    }
  }
  while (l < left.size()) append_left();
  while (r < right.size()) append_right();
  return schema;
}

}  // namespace natjoin
