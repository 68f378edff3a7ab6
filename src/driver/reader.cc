#include "driver/reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/printable.h"
#include "table/table_access.h"

namespace natjoin {

namespace {

// Returns the line of `text` that starts at `*pos`, and moves `*pos` past it
// and its line end. A line ends at "\n", and a "\r" right before it belongs
// to the line end. REQUIRES: *pos < text.size()
std::string_view TakeLine(std::string_view text, size_t* pos) {
  const char* begin = text.data() + *pos;
  const size_t rest = text.size() - *pos;
  const void* lf = std::memchr(begin, '\n', rest);
  size_t length =
      lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : rest;
  *pos += lf ? length + 1 : length;
  if (lf && length > 0 && begin[length - 1] == '\r') --length;
  return {begin, length};
}

// Hands out the lines of a text one at a time, as TakeLine() splits them.
// Past the end of the text every line is empty.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // Returns the next line; line_number() is then its number, from 1.
  // Every read past the end counts as the one line after the last.
  std::string_view Next() {
    if (past_end()) return {};
    ++line_number_;
    if (pos_ >= text_.size()) {
      pos_ = text_.size() + 1;
      return {};
    }
    return TakeLine(text_, &pos_);
  }

  // True once a Next() call has read beyond the last line.
  bool past_end() const { return pos_ > text_.size(); }
  // Where the next line starts.
  const char* position() const {
    return text_.data() + std::min(pos_, text_.size());
  }
  size_t line_number() const { return line_number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_number_ = 0;
};

// Returns the first `c` in [p, end), or null. Short values, the common case,
// are scanned inline; memchr takes over for long ones.
const char* FindByte(const char* p, const char* end, char c) {
  constexpr ptrdiff_t kInlineScan = 16;
  const char* inline_end = end - p > kInlineScan ? p + kInlineScan : end;
  for (; p < inline_end; ++p) {
    if (*p == c) return p;
  }
  if (p == end) return nullptr;
  return static_cast<const char*>(std::memchr(p, c, end - p));
}

std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Counts the values of a row line: one more than its commas.
size_t CountValues(std::string_view row) {
  return 1 + static_cast<size_t>(std::count(row.begin(), row.end(), ','));
}

class Parser {
 public:
  Parser(const std::string& path, std::string_view text, InputLayout* out)
      : path_(path), lines_(text), out_(out) {}

  Status Parse() {
    const std::string_view query = lines_.Next();
    if (query.size() < 5) {
      return Error("the query line is shorter than 5 characters");
    }
    out_->join_list = SplitJoinList(query);
    lines_.Next();
    std::string_view header = lines_.Next();
    for (size_t block = 0; block < out_->join_list.size(); ++block) {
      Status s = ParseBlock(header);
      if (!s.ok()) return s;
      header = lines_.Next();
    }
    return ChooseStartingTable();
  }

 private:
  Status Error(const std::string& what) const {
    return Status::Error(PrintablePath(path_) + ":" +
                         std::to_string(lines_.line_number()) + ": " + what);
  }

  Status ParseBlock(std::string_view header) {
    const size_t paren = header.find('(');
    if (paren == std::string_view::npos) return MissingHeader(header);
    BlockLayout block;
    block.name = std::string(header.substr(0, paren));
    const std::string_view attribute_text =
        paren + 1 < header.size()
            ? header.substr(paren + 1, header.size() - paren - 2)
            : std::string_view();
    ScanAttributes(attribute_text, &block.attribute_names,
                   &block.attribute_types);
    const size_t names = block.attribute_names.size();
    const size_t types = block.attribute_types.size();
    if (names == 0) return Error("the table header has no attribute name");
    if (types < names) {
      return Error("the table header has " + Plural(names, "name") + " but " +
                   Plural(types, "type"));
    }
    const char* rows_begin = lines_.position();
    const char* rows_end = rows_begin;
    for (std::string_view row = lines_.Next(); !row.empty();
         row = lines_.Next()) {
      const size_t count = CountValues(row);
      if (count != names) {
        return Error("the row has " + Plural(count, "value") + " but table " +
                     QuoteName(block.name) + " has " +
                     Plural(names, "attribute"));
      }
      ++block.row_count;
      rows_end = lines_.position();
    }
    block.rows = std::string_view(rows_begin,
                                  static_cast<size_t>(rows_end - rows_begin));
    out_->blocks.push_back(std::move(block));
    return Status::OK();
  }

  Status MissingHeader(std::string_view header) const {
    if (!header.empty()) {
      return Error("expected a table header line with '('");
    }
    if (lines_.past_end()) {
      return Error(
          "the query names " + Plural(out_->join_list.size(), "table") +
          " but the input holds " + std::to_string(out_->blocks.size()));
    }
    return Error("expected a table header line, found an empty line");
  }

  Status ChooseStartingTable() {
    const std::string& first = out_->join_list.front();
    for (size_t k = 0; k < out_->blocks.size(); ++k) {
      if (out_->blocks[k].name == first) {
        out_->start = k;
        return Status::OK();
      }
    }
    return Status::Error(PrintablePath(path_) + ":1: no table named " +
                         QuoteName(first) + " among the tables read");
  }

  const std::string& path_;
  LineCursor lines_;
  InputLayout* out_;
};

// Splits `row` at every comma into values[0] to values[width - 1]. A row of
// fewer values, as a file rewritten since it was checked may give, ends in
// empty values.
void SplitRow(std::string_view row, size_t width, std::string_view* values) {
  const char* p = row.data();
  const char* end = p + row.size();
  for (size_t i = 0; i + 1 < width; ++i) {
    const char* comma = FindByte(p, end, ',');
    if (comma == nullptr) comma = end;
    values[i] = std::string_view(p, static_cast<size_t>(comma - p));
    p = comma == end ? end : comma + 1;
  }
  values[width - 1] = std::string_view(p, static_cast<size_t>(end - p));
}

}  // namespace

std::vector<std::string> SplitJoinList(std::string_view line) {
  std::string_view text =
      line.size() > 6 ? line.substr(5, line.size() - 6) : std::string_view();
  std::vector<std::string> entries;
  for (;;) {
    const size_t comma = text.find(',');
    entries.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

void ScanAttributes(std::string_view text, std::vector<std::string>* names,
                    std::vector<std::string>* types) {
  std::string token;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') {
      types->push_back(std::move(token));
      token.clear();
    } else if (c == ' ' && i > 0 && text[i - 1] == ',') {
      continue;
    } else if (c == ' ') {
      names->push_back(std::move(token));
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  types->push_back(std::move(token));
}

BlockRowSource::BlockRowSource(const BlockLayout& block)
    : rows_(block.rows), width_(block.attribute_names.size()) {}

bool BlockRowSource::Next(std::string_view* values) {
  if (pos_ >= rows_.size()) return false;
  SplitRow(TakeLine(rows_, &pos_), width_, values);
  return true;
}

Status ScanInput(const std::string& path, std::string_view text,
                 InputLayout* out) {
  *out = InputLayout();
  return Parser(path, text, out).Parse();
}

Table BuildTable(const BlockLayout& block,
                 const std::shared_ptr<const ByteArena>& storage) {
  const size_t width = block.attribute_names.size();
  std::vector<ValueList> columns(width);
  for (ValueList& column : columns) {
    column.ShareArena(storage);
    column.Reserve(block.row_count);
  }
  std::vector<std::string_view> values(width);
  BlockRowSource rows(block);
  while (rows.Next(values.data())) {
    for (size_t i = 0; i < width; ++i) columns[i].AppendShared(values[i]);
  }
  std::vector<internal::ColumnData> data;
  data.reserve(width);
  for (size_t i = 0; i < width; ++i) {
    data.push_back({block.attribute_names[i], block.attribute_types[i],
                    std::move(columns[i])});
  }
  Table table(block.name);
  internal::TableAccess::SetColumns(&table, std::move(data));
  return table;
}

Status ParseInput(const std::string& path, std::string_view text,
                  std::shared_ptr<const ByteArena> storage, ParsedInput* out) {
  *out = ParsedInput();
  InputLayout layout;
  Status s = ScanInput(path, text, &layout);
  if (!s.ok()) return s;
  out->join_list = std::move(layout.join_list);
  out->start = layout.start;
  for (const BlockLayout& block : layout.blocks) {
    out->names.push_back(block.name);
    out->tables.push_back(BuildTable(block, storage));
  }
  return Status::OK();
}

}  // namespace natjoin
