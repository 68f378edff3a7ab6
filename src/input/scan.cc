#include "input/scan.h"

#include <algorithm>

#include "input/piece_lines.h"
#include "util/printable.h"

namespace natjoin::internal {

namespace {

// Counts the comma-separated parts of `text`, the values of a row line or
// the entries of a join list: one more than its commas.
size_t CountValues(std::string_view row) {
  return 1 + CountByte(row.data(), row.data() + row.size(), ',');
}

// What the check of a block's row lines found.
struct RowCheck {
  size_t rows = 0;        // rows with the values wanted, from the first on
  uint64_t rows_end = 0;  // where the line after the last of them starts
  size_t bad_values = 0;  // the values of the row that stopped it, if any
};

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

  // Passes over the next line, as Next() does.
  void SkipLine() { Next(); }

  // True once a Next() call has read beyond the last line.
  bool past_end() const { return pos_ > text_.size(); }
  // Where the next line starts.
  uint64_t offset() const { return std::min(pos_, text_.size()); }
  uint64_t size() const { return text_.size(); }
  size_t line_number() const { return line_number_; }

  // Reads the row lines from the next line on and the empty line (or the
  // end of the text) after them, checking that each holds `values` values.
  // Stops after a row that holds another number, line_number() then being
  // its number. Finds line ends and commas 16 bytes at a time.
  RowCheck CheckRows(size_t values) {
    RowCheck check;
    check.rows_end = offset();
    if (past_end()) return check;
    const char* const text = text_.data();
    const char* const end = text + text_.size();
    size_t commas = 0;  // in the line being read, so far
    // Ends the line from pos_ to `line_end`, the next starting at `next`;
    // false when the rows end there.
    const auto end_line = [&](const char* line_end, size_t next) {
      ++line_number_;
      const bool empty = line_end == text + pos_;
      pos_ = next;
      if (empty) return false;
      if (commas + 1 != values) {
        check.bad_values = commas + 1;
        return false;
      }
      ++check.rows;
      check.rows_end = pos_;
      commas = 0;
      return true;
    };
    const char* stop = WalkCommasAndLineEnds(
        text + pos_, end, [&](const char* at, bool at_line_end) {
          if (!at_line_end) {
            ++commas;
            return true;
          }
          return end_line(LineEnd(text + pos_, at),
                          static_cast<size_t>(at + 1 - text));
        });
    if (stop != end) return check;
    if (pos_ < text_.size() && !end_line(end, text_.size())) return check;
    ++line_number_;
    pos_ = text_.size() + 1;
    return check;
  }

  // A view of `line` that outlives the cursor: the line itself.
  std::string_view Keep(std::string_view line) { return line; }
  // The view of bytes [begin, end) of the text.
  std::string_view Span(uint64_t begin, uint64_t end) const {
    return text_.substr(begin, end - begin);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_number_ = 0;
};

// The same for a file read in pieces: a line stays valid until the next
// one is read, unless it is kept, and the text has no view.
class PieceCursor {
 public:
  PieceCursor(const InputFile& input, std::deque<std::string>* kept)
      : lines_(input, 0, input.size()), size_(input.size()), kept_(kept) {}

  std::string_view Next() {
    if (past_end_) return {};
    ++line_number_;
    std::string_view line;
    past_end_ = !lines_.Next(&line);
    return line;
  }

  // Passes over the next line without holding it whole.
  void SkipLine() {
    uint64_t length;
    size_t commas;
    Skip(&length, &commas);
  }

  bool past_end() const { return past_end_; }
  uint64_t offset() const { return lines_.offset(); }
  uint64_t size() const { return size_; }
  size_t line_number() const { return line_number_; }

  // Reads the row lines from the next line on and the empty line (or the
  // end of the text) after them, checking that each holds `values` values.
  // Stops after a row that holds another number, line_number() then being
  // its number. No row is held whole.
  RowCheck CheckRows(size_t values) {
    RowCheck check;
    check.rows_end = offset();
    uint64_t length = 0;
    size_t commas = 0;
    while (Skip(&length, &commas) && length > 0) {
      if (commas + 1 != values) {
        check.bad_values = commas + 1;
        return check;
      }
      ++check.rows;
      check.rows_end = offset();
    }
    return check;
  }

  // A copy of `line`, kept with the layout.
  std::string_view Keep(std::string_view line) {
    return kept_->emplace_back(line);
  }
  std::string_view Span(uint64_t, uint64_t) const { return {}; }

 private:
  // Passes over the next line as SkipLine() does, giving its length and
  // commas; false past the end.
  bool Skip(uint64_t* length, size_t* commas) {
    if (past_end_) return false;
    ++line_number_;
    past_end_ = !lines_.Skip(length, commas);
    return !past_end_;
  }

  PieceLines lines_;
  uint64_t size_;
  std::deque<std::string>* kept_;
  bool past_end_ = false;
  size_t line_number_ = 0;
};

std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

template <typename Cursor>
class Parser {
 public:
  Parser(const std::string& path, Cursor* lines, InputLayout* out)
      : path_(path), lines_(*lines), out_(out) {}

  Status Parse() {
    const std::string_view query = lines_.Keep(lines_.Next());
    if (query.size() < 5) {
      return Error("the query line is shorter than 5 characters");
    }
    out_->join_list = SplitJoinList(query);
    lines_.SkipLine();
    ReserveBlocks();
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

  // Makes room for the blocks the join list asks for, or for as many as
  // the rest of the text can hold: every block but the last takes at least
  // two bytes, its '(' and a line end.
  void ReserveBlocks() {
    const uint64_t rest = lines_.size() - lines_.offset();
    out_->blocks.reserve(static_cast<size_t>(
        std::min<uint64_t>(out_->join_list.size(), rest / 2 + 1)));
  }

  Status ParseBlock(std::string_view header) {
    const size_t paren = header.find('(');
    if (paren == std::string_view::npos) return MissingHeader(header);
    header = lines_.Keep(header);
    BlockLayout block;
    block.name = header.substr(0, paren);
    const std::string_view attribute_text =
        paren + 1 < header.size()
            ? header.substr(paren + 1, header.size() - paren - 2)
            : std::string_view();
    names_.clear();
    types_.clear();
    ScanAttributes(attribute_text, &names_, &types_);
    const size_t names = names_.size();
    const size_t types = types_.size();
    if (names == 0) return Error("the table header has no attribute name");
    if (types < names) {
      return Error("the table header has " + Plural(names, "name") + " but " +
                   Plural(types, "type"));
    }
    block.attribute_text = attribute_text;
    block.attribute_count = names;
    const uint64_t rows_begin = lines_.offset();
    const RowCheck rows = lines_.CheckRows(names);
    if (rows.bad_values != 0) {
      return Error("the row has " + Plural(rows.bad_values, "value") +
                   " but table " + QuoteName(block.name) + " has " +
                   Plural(names, "attribute"));
    }
    block.row_count = rows.rows;
    block.rows = lines_.Span(rows_begin, rows.rows_end);
    block.rows_offset = rows_begin;
    block.rows_bytes = rows.rows_end - rows_begin;
    out_->blocks.push_back(block);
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
    const std::string_view first = out_->join_list.front();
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
  Cursor& lines_;
  InputLayout* out_;
  // The attribute names and types of the header being read.
  std::vector<std::string_view> names_;
  std::vector<std::string_view> types_;
};

}  // namespace

std::vector<std::string_view> SplitJoinList(std::string_view line) {
  std::string_view text =
      line.size() > 6 ? line.substr(5, line.size() - 6) : std::string_view();
  std::vector<std::string_view> entries;
  entries.reserve(CountValues(text));
  for (;;) {
    const size_t comma = text.find(',');
    entries.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

void ScanAttributes(std::string_view text, std::vector<std::string_view>* names,
                    std::vector<std::string_view>* types) {
  // A token is the run of bytes since the last comma or space: a space
  // skipped after a comma comes while the token is still empty.
  size_t token = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') {
      types->push_back(text.substr(token, i - token));
      token = i + 1;
    } else if (c == ' ') {
      if (i == 0 || text[i - 1] != ',') {
        names->push_back(text.substr(token, i - token));
      }
      token = i + 1;
    }
  }
  types->push_back(text.substr(token));
}

std::vector<AttributeRef> BlockAttributes(const BlockLayout& block) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> types;
  names.reserve(block.attribute_count);
  types.reserve(block.attribute_count);
  ScanAttributes(block.attribute_text, &names, &types);
  std::vector<AttributeRef> attributes;
  attributes.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    attributes.push_back({names[i], types[i]});
  }
  return attributes;
}

Status ScanInput(const std::string& path, std::string_view text,
                 InputLayout* out) {
  *out = InputLayout();
  LineCursor lines(text);
  return Parser<LineCursor>(path, &lines, out).Parse();
}

Status ScanInput(const std::string& path, const InputFile& input,
                 InputLayout* out) {
  if (input.in_memory()) return ScanInput(path, input.bytes(), out);
  *out = InputLayout();
  PieceCursor lines(input, &out->kept_lines);
  return Parser<PieceCursor>(path, &lines, out).Parse();
}

}  // namespace natjoin::internal
