// The input file reader. An input file is a query line naming the tables to
// join, a second line that is ignored, then table blocks: a header line
// `name(attr type, attr type)`, one row line per row with the values
// separated by commas, and an empty line.
//
// ParseInput turns the text into the join list and one Table per block, and
// chooses the starting table. Text is bytes: nothing is trimmed, decoded or
// changed in case. The tables' values are views into `storage`, which they
// keep alive.

#ifndef NATJOIN_DRIVER_READER_H_
#define NATJOIN_DRIVER_READER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/status.h"
#include "natjoin/table.h"
#include "natjoin/value_list.h"

namespace natjoin {

struct ParsedInput {
  std::vector<std::string> join_list;  // table names from the query line
  std::vector<std::string> names;      // names[k] is the name of block k
  std::vector<Table> tables;           // tables[k] is block k
  size_t start = 0;                    // index of the starting table
};

// Parses `text`, the contents of the file `path`; `path` only names the file
// in error messages, which have the form "PATH:LINE: what is wrong".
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
