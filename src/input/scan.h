// The scanning of an input file. An input file is a query line naming the
// tables to join, a second line that is ignored, then table blocks: a header
// line `name(attr type, attr type)`, one row line per row with the values
// separated by commas, and an empty line.
//
// ScanInput checks the whole text and finds its parts: the join list, and
// for each block its name, its attributes and where its row lines are,
// without storing a value. Text is bytes: nothing is trimmed, decoded or
// changed in case. The layout holds views into the text, which must outlive
// it, and takes a few words per block besides. The text of an input file
// read in pieces is not in memory: the layout then keeps a copy of the
// query line and of each header, and says where each block's rows are.
// Stateless; safe to call from any thread.

#ifndef NATJOIN_INPUT_SCAN_H_
#define NATJOIN_INPUT_SCAN_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_file.h"
#include "table/schema_merge.h"
#include "util/byte_scan.h"
#include "util/status.h"

namespace natjoin::internal {

// One table block of the input: its header, and its row lines as text.
struct BlockLayout {
  std::string_view name;
  // The header's text between '(' and its last byte, which BlockAttributes()
  // splits into attribute_count attributes (at least one).
  std::string_view attribute_text;
  size_t attribute_count = 0;
  // The row lines, each with its line end (the last one's may be missing);
  // every one holds one value per attribute. Empty when the text is read in
  // pieces: the rows are then bytes [rows_offset, rows_offset + rows_bytes)
  // of the file.
  std::string_view rows;
  uint64_t rows_offset = 0;
  uint64_t rows_bytes = 0;
  size_t row_count = 0;
};

struct InputLayout {
  std::vector<std::string_view> join_list;  // table names from the query
  std::vector<BlockLayout> blocks;          // the blocks read, in file order
  size_t start = 0;                         // index of the starting table
  // The lines the views above point into when the text is read in pieces.
  std::deque<std::string> kept_lines;
};

// The attributes of `block`, each name with its type, in order, as views
// into the text; a header's types beyond its names are left out.
std::vector<AttributeRef> BlockAttributes(const BlockLayout& block);

// Checks `text`, the contents of the file `path`, and finds its parts.
// `path` only names the file in error messages, which have the form
// "PATH:LINE: what is wrong". The layout's views point into `text`.
Status ScanInput(const std::string& path, std::string_view text,
                 InputLayout* out);

// The same for the file `input`, in memory or read in pieces. Throws
// InputReadError when a piece cannot be read.
Status ScanInput(const std::string& path, const InputFile& input,
                 InputLayout* out);

// Splits the attribute text of a header line into attribute names and
// types, appending them to `*names` and `*types` as views into `text`.
void ScanAttributes(std::string_view text, std::vector<std::string_view>* names,
                    std::vector<std::string_view>* types);

// Splits the query line into the join list, as views into `line`.
// REQUIRES: line.size() >= 5
std::vector<std::string_view> SplitJoinList(std::string_view line);

// Where the line from `begin` to its "\n" at `lf` ends: a "\r" right before
// the "\n" belongs to the line end.
inline const char* LineEnd(const char* begin, const char* lf) {
  return lf > begin && lf[-1] == '\r' ? lf - 1 : lf;
}

// Returns the line of `text` that starts at `*pos`, and moves `*pos` past it
// and its line end. A line ends at "\n", and a "\r" right before it belongs
// to the line end. REQUIRES: *pos < text.size()
inline std::string_view TakeLine(std::string_view text, size_t* pos) {
  const char* begin = text.data() + *pos;
  const char* end = text.data() + text.size();
  const char* lf = FindByte(begin, end, '\n');
  *pos = static_cast<size_t>((lf ? lf + 1 : end) - text.data());
  return {begin, static_cast<size_t>((lf ? LineEnd(begin, lf) : end) - begin)};
}

}  // namespace natjoin::internal

#endif  // NATJOIN_INPUT_SCAN_H_
