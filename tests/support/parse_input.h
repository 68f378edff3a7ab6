// ParseInput scans an input text as ScanInput() does and builds the table of
// every block, for the tests, fuzz targets and benchmarks that want the
// tables of an input in hand. The run itself builds only the tables it
// joins (see command/fold.h).

#ifndef NATJOIN_TESTS_SUPPORT_PARSE_INPUT_H_
#define NATJOIN_TESTS_SUPPORT_PARSE_INPUT_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/reader.h"
#include "input/scan.h"
#include "natjoin/table.h"
#include "table/value_list.h"
#include "util/status.h"

namespace natjoin::internal {

struct ParsedInput {
  std::vector<std::string> join_list;  // table names from the query line
  std::vector<std::string> names;      // names[k] is the name of block k
  std::vector<Table> tables;           // tables[k] is block k
  size_t start = 0;                    // index of the starting table
};

// Scans `text` as ScanInput() does and builds the table of every block.
// REQUIRES: `storage` keeps the bytes of `text` alive.
inline Status ParseInput(const std::string& path, std::string_view text,
                         std::shared_ptr<const ByteArena> storage,
                         ParsedInput* out) {
  *out = ParsedInput();
  InputLayout layout;
  Status s = ScanInput(path, text, &layout);
  if (!s.ok()) return s;
  out->join_list.assign(layout.join_list.begin(), layout.join_list.end());
  out->start = layout.start;
  for (const BlockLayout& block : layout.blocks) {
    out->names.emplace_back(block.name);
    out->tables.push_back(BuildTable(block, storage));
  }
  return Status::OK();
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_PARSE_INPUT_H_
