// A plain reference of natjoin for tests and fuzz targets to check against:
// the input format read line by line, the natural join as two nested loops
// over rows, the fold of the join list and the output text, each written as
// directly as possible and with no regard for speed.

#ifndef NATJOIN_TESTS_SUPPORT_REFERENCE_H_
#define NATJOIN_TESTS_SUPPORT_REFERENCE_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "natjoin/table.h"
#include "support/plain_table.h"

namespace natjoin::internal::reference {

// Lexicographic order of unsigned bytes; a prefix sorts first.
inline bool ByteLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

inline std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

// Orders the attributes of `table`, with their columns, by lower-cased name;
// attributes of equal lower-cased names keep their order.
inline void SortByLowerCasedName(PlainTable* table) {
  std::vector<size_t> order(table->names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [table](size_t x, size_t y) {
    return ByteLess(Lower(table->names[x]), Lower(table->names[y]));
  });
  PlainTable sorted(table->name, {}, {});
  for (size_t i : order) {
    sorted.AddAttribute(table->names[i], table->types[i]);
    sorted.columns.back() = table->columns[i];
  }
  *table = std::move(sorted);
}

// Where an attribute of a merged list comes from: a 0-based position in the
// left or the right list.
struct MergeSource {
  bool from_left;
  size_t column;
  bool operator==(const MergeSource&) const = default;
};

// The merge of two attribute lists, and the common pairs (left and right
// positions) in the order met.
struct MergedAttributes {
  std::vector<MergeSource> sources;
  std::vector<std::pair<size_t, size_t>> common;
};

// The attribute lists are merged one step at a time: equal name and type is
// common (both advance); otherwise the smaller lower-cased name goes first;
// equal names of different types go left then right (both advance); names
// equal only once lower-cased go in exact byte order (only that side
// advances). What is left of either list follows.
inline MergedAttributes MergeAttributes(const StringList& left_names,
                                        const StringList& left_types,
                                        const StringList& right_names,
                                        const StringList& right_types) {
  MergedAttributes merged;
  std::vector<MergeSource>& sources = merged.sources;
  size_t l = 0;
  size_t r = 0;
  while (l < left_names.size() && r < right_names.size()) {
    const std::string& ln = left_names[l];
    const std::string& rn = right_names[r];
    if (ln == rn && left_types[l] == right_types[r]) {
      merged.common.emplace_back(l, r);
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
  while (l < left_names.size()) sources.push_back({true, l++});
  while (r < right_names.size()) sources.push_back({false, r++});
  return merged;
}

// The natural join named "result": the attributes merged by
// MergeAttributes(), then every left row paired with every right row, and
// pairs equal on all common attributes kept.
inline PlainTable NestedLoopJoin(const PlainTable& left,
                                 const PlainTable& right) {
  const MergedAttributes merged =
      MergeAttributes(left.names, left.types, right.names, right.types);
  const std::vector<MergeSource>& sources = merged.sources;
  const std::vector<std::pair<size_t, size_t>>& common = merged.common;

  StringList names;
  StringList types;
  for (const MergeSource& s : sources) {
    const PlainTable& t = s.from_left ? left : right;
    names.push_back(t.names[s.column]);
    types.push_back(t.types[s.column]);
  }
  PlainTable result("result", names, types);
  const std::vector<StringList> right_rows = right.Rows();
  for (const StringList& lrow : left.Rows()) {
    for (const StringList& rrow : right_rows) {
      const bool match =
          std::all_of(common.begin(), common.end(), [&](const auto& pair) {
            return lrow[pair.first] == rrow[pair.second];
          });
      if (!match) continue;
      StringList row;
      for (const MergeSource& s : sources) {
        row.push_back(s.from_left ? lrow[s.column] : rrow[s.column]);
      }
      result.AddRow(row);
    }
  }
  return result;
}

// Splits `text` at every `separator`; n separators give n + 1 pieces.
inline StringList Split(std::string_view text, char separator) {
  StringList pieces(1);
  for (char c : text) {
    if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

// The lines of an input: split at LF, a CR right before an LF dropped with
// it. Reading past the last line yields empty lines.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
        line.clear();
      } else {
        line.push_back(text[i]);
      }
    }
    if (!line.empty()) lines_.push_back(line);
  }

  std::string Next() { return next_ < lines_.size() ? lines_[next_++] : ""; }

 private:
  StringList lines_;
  size_t next_ = 0;
};

// Scans header attribute text into names and types: a comma ends a type, a
// space right after a comma is skipped, any other space ends a name, and the
// text left at the end is a type.
inline void ScanHeader(const std::string& text, StringList* names,
                       StringList* types) {
  std::string token;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i > 0 && text[i - 1] == ',') continue;
    if (text[i] == ',') {
      types->push_back(token);
      token.clear();
    } else if (text[i] == ' ') {
      names->push_back(token);
      token.clear();
    } else {
      token.push_back(text[i]);
    }
  }
  types->push_back(token);
}

// Reads one table block from its header line on; false when the block is
// outside what natjoin accepts.
inline bool ReadBlock(const std::string& header, Lines* lines,
                      PlainTable* table) {
  const size_t paren = header.find('(');
  if (paren == std::string::npos) return false;
  const std::string attributes =
      paren + 1 < header.size()
          ? header.substr(paren + 1, header.size() - paren - 2)
          : "";
  StringList names;
  StringList types;
  ScanHeader(attributes, &names, &types);
  if (names.empty() || types.size() < names.size()) return false;
  types.resize(names.size());
  *table = PlainTable(header.substr(0, paren), names, types);
  for (std::string row = lines->Next(); !row.empty(); row = lines->Next()) {
    const StringList values = Split(row, ',');
    if (values.size() != names.size()) return false;
    table->AddRow(values);
  }
  return true;
}

inline std::string TextForm(const PlainTable& table) {
  std::string text = table.name + "(";
  for (size_t i = 0; i < table.names.size(); ++i) {
    if (i > 0) text += ", ";
    text += table.names[i] + " " + table.types[i];
  }
  text += ")\n";
  for (const StringList& row : table.Rows()) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ",";
      text += row[i];
    }
    text += "\n";
  }
  return text;
}

// The input as parsed: the join list and the tables in file order.
struct PlainInput {
  StringList join_list;
  std::vector<PlainTable> tables;
  size_t start = 0;
};

// Reads `text`; false when natjoin must refuse it.
inline bool ReadInput(std::string_view text, PlainInput* input) {
  Lines lines(text);
  const std::string query = lines.Next();
  if (query.size() < 5) return false;
  input->join_list =
      Split(query.size() > 6 ? query.substr(5, query.size() - 6) : "", ',');
  lines.Next();
  for (size_t i = 0; i < input->join_list.size(); ++i) {
    input->tables.emplace_back();
    if (!ReadBlock(lines.Next(), &lines, &input->tables.back())) return false;
  }
  for (size_t k = 0; k < input->tables.size(); ++k) {
    if (input->tables[k].name == input->join_list[0]) {
      input->start = k;
      return true;
    }
  }
  return false;
}

// The fold: the starting table joined with each table that every further
// entry names, entries in order and tables in file order.
inline PlainTable Fold(const PlainInput& input) {
  PlainTable running = input.tables[input.start];
  for (size_t e = 1; e < input.join_list.size(); ++e) {
    for (const PlainTable& table : input.tables) {
      if (table.name == input.join_list[e]) {
        running = NestedLoopJoin(running, table);
      }
    }
  }
  return running;
}

// The echo of the input: CR LF line ends as LF, and one more LF.
inline std::string Echo(std::string_view text) {
  std::string echo;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    echo.push_back(text[i]);
  }
  return echo + "\n";
}

}  // namespace natjoin::internal::reference

#endif  // NATJOIN_TESTS_SUPPORT_REFERENCE_H_
