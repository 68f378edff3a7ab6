// The input file reader. An input file is a query line naming the tables to
// join, a second line that is ignored, then table blocks: a header line
// `name(attr type, attr type)`, one row line per row with the values
// separated by commas, and an empty line.
//
// ScanInput checks the whole text and finds its parts: the join list, and
// for each block its name, its attributes and where its row lines are.
// BuildTable turns one block into a Table; BlockRowSource reads its rows
// straight from the text. ParseInput does both for every block. Text is
// bytes: nothing is trimmed, decoded or changed in case. Values are views
// into the text.

#ifndef NATJOIN_DRIVER_READER_H_
#define NATJOIN_DRIVER_READER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/status.h"
#include "natjoin/table.h"
#include "table/pipeline.h"
#include "table/value_list.h"

namespace natjoin {

// One table block of the input: its header, and its row lines as text.
struct BlockLayout {
  std::string name;
  std::vector<std::string> attribute_names;
  std::vector<std::string> attribute_types;  // at least as many as names
  // The row lines, each with its line end (the last one's may be missing);
  // every one holds one value per attribute.
  std::string_view rows;
  size_t row_count = 0;
};

struct InputLayout {
  std::vector<std::string> join_list;  // table names from the query line
  std::vector<BlockLayout> blocks;     // the blocks read, in file order
  size_t start = 0;                    // index of the starting table
};

// Checks `text`, the contents of the file `path`, and finds its parts.
// `path` only names the file in error messages, which have the form
// "PATH:LINE: what is wrong". The layout's views point into `text`.
Status ScanInput(const std::string& path, std::string_view text,
                 InputLayout* out);

// Returns the table of `block`. Its values are views into the text, kept
// alive by `storage` (which may be null when the caller keeps the text
// alive longer than the table).
Table BuildTable(const BlockLayout& block,
                 const std::shared_ptr<const ByteArena>& storage);

// The rows of a block, split from its text as they are read.
class BlockRowSource final : public RowSource {
 public:
  explicit BlockRowSource(const BlockLayout& block);
  bool Next(std::string_view* values) override;

 private:
  std::string_view rows_;
  size_t width_;
  size_t pos_ = 0;
};

struct ParsedInput {
  std::vector<std::string> join_list;  // table names from the query line
  std::vector<std::string> names;      // names[k] is the name of block k
  std::vector<Table> tables;           // tables[k] is block k
  size_t start = 0;                    // index of the starting table
};

// Scans `text` as ScanInput() does and builds the table of every block.
// REQUIRES: `storage` keeps the bytes of `text` alive.
Status ParseInput(const std::string& path, std::string_view text,
                  std::shared_ptr<const ByteArena> storage, ParsedInput* out);

// Splits the attribute text of a header line into attribute names and types.
void ScanAttributes(std::string_view text, std::vector<std::string>* names,
                    std::vector<std::string>* types);

// Splits the query line into the join list. REQUIRES: line.size() >= 5
std::vector<std::string> SplitJoinList(std::string_view line);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_READER_H_
