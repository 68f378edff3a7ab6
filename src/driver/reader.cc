#include "driver/reader.h"

#include <cstring>
#include <utility>

#include "driver/printable.h"

namespace natjoin {

namespace {

// Hands out the lines of a text one at a time. A line ends at "\n", and a
// "\r" right before it belongs to the line end. Past the end of the text
// every line is empty.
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
    const char* begin = text_.data() + pos_;
    const size_t rest = text_.size() - pos_;
    const void* lf = std::memchr(begin, '\n', rest);
    size_t length = lf ? static_cast<const char*>(lf) - begin : rest;
    pos_ += lf ? length + 1 : length;
    if (lf && length > 0 && begin[length - 1] == '\r') --length;
    return {begin, length};
  }

  // Returns how many of the following lines are read before the next empty
  // one, without reading them.
  size_t CountLinesBeforeEmpty() const {
    size_t count = 0;
    for (size_t pos = pos_; pos < text_.size(); ++count) {
      const char* begin = text_.data() + pos;
      const void* lf = std::memchr(begin, '\n', text_.size() - pos);
      if (lf == nullptr) return count + 1;
      const size_t length = static_cast<const char*>(lf) - begin;
      if (length == 0 || (length == 1 && begin[0] == '\r')) break;
      pos += length + 1;
    }
    return count;
  }

  // True once a Next() call has read beyond the last line.
  bool past_end() const { return pos_ > text_.size(); }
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

class Parser {
 public:
  Parser(const std::string& path, std::string_view text,
         std::shared_ptr<const ByteArena> storage, ParsedInput* out)
      : path_(path), lines_(text), storage_(std::move(storage)), out_(out) {}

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
    std::string name(header.substr(0, paren));
    const std::string_view attribute_text =
        paren + 1 < header.size()
            ? header.substr(paren + 1, header.size() - paren - 2)
            : std::string_view();
    std::vector<std::string> names;
    std::vector<std::string> types;
    ScanAttributes(attribute_text, &names, &types);
    if (names.empty()) return Error("the table header has no attribute name");
    if (types.size() < names.size()) {
      return Error("the table header has " + Plural(names.size(), "name") +
                   " but " + Plural(types.size(), "type"));
    }
    std::vector<ValueList> columns(names.size());
    const size_t rows = lines_.CountLinesBeforeEmpty();
    for (ValueList& column : columns) {
      column.ShareArena(storage_);
      column.Reserve(rows);
    }
    for (std::string_view row = lines_.Next(); !row.empty();
         row = lines_.Next()) {
      const size_t count = SplitRow(row, &columns);
      if (count != columns.size()) {
        return Error("the row has " + Plural(count, "value") + " but table " +
                     QuoteName(name) + " has " +
                     Plural(columns.size(), "attribute"));
      }
    }
    std::vector<Table::ColumnData> data;
    data.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      data.push_back(
          {std::move(names[i]), std::move(types[i]), std::move(columns[i])});
    }
    Table table(name);
    table.SetColumns(std::move(data));
    out_->names.push_back(std::move(name));
    out_->tables.push_back(std::move(table));
    return Status::OK();
  }

  Status MissingHeader(std::string_view header) const {
    if (!header.empty()) {
      return Error("expected a table header line with '('");
    }
    if (lines_.past_end()) {
      return Error(
          "the query names " + Plural(out_->join_list.size(), "table") +
          " but the input holds " + std::to_string(out_->tables.size()));
    }
    return Error("expected a table header line, found an empty line");
  }

  // Appends the values of `row` to `columns`, one each, and returns how
  // many values the row holds; a row of another count is an error.
  static size_t SplitRow(std::string_view row,
                         std::vector<ValueList>* columns) {
    const size_t expected = columns->size();
    size_t count = 0;
    const char* p = row.data();
    const char* end = p + row.size();
    for (;;) {
      const char* comma = FindByte(p, end, ',');
      const char* value_end = comma ? comma : end;
      if (count < expected) {
        (*columns)[count].AppendShared(
            std::string_view(p, static_cast<size_t>(value_end - p)));
      }
      ++count;
      if (comma == nullptr) return count;
      p = value_end + 1;
    }
  }

  Status ChooseStartingTable() {
    const std::string& first = out_->join_list.front();
    for (size_t k = 0; k < out_->names.size(); ++k) {
      if (out_->names[k] == first) {
        out_->start = k;
        return Status::OK();
      }
    }
    return Status::Error(PrintablePath(path_) + ":1: no table named " +
                         QuoteName(first) + " among the tables read");
  }

  const std::string& path_;
  LineCursor lines_;
  std::shared_ptr<const ByteArena> storage_;
  ParsedInput* out_;
};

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

Status ParseInput(const std::string& path, std::string_view text,
                  std::shared_ptr<const ByteArena> storage, ParsedInput* out) {
  *out = ParsedInput();
  return Parser(path, text, std::move(storage), out).Parse();
}

}  // namespace natjoin
