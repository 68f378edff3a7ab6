// The tables of an input file, from the layout that ScanInput() found (see
// input/scan.h). BuildTable turns one block into a Table; BlockRowSource
// reads its rows straight from the text. Values are views into the text:
// the text must outlive the tables and row sources made from it, unless a
// table's storage keeps it alive. Not thread-safe.

#ifndef NATJOIN_INPUT_READER_H_
#define NATJOIN_INPUT_READER_H_

#include <memory>
#include <optional>
#include <string_view>

#include "input/piece_lines.h"
#include "input/scan.h"
#include "natjoin/table.h"
#include "table/row_stream.h"
#include "table/value_list.h"

namespace natjoin::internal {

// Returns the table of `block`. Its values are views into the text, kept
// alive by `storage` (which may be null when the caller keeps the text
// alive longer than the table); or, when `pieces`, the input file of a
// layout whose text is read in pieces, is given, copies of the values read
// from it.
Table BuildTable(const BlockLayout& block,
                 const std::shared_ptr<const ByteArena>& storage,
                 const InputFile* pieces = nullptr);

// The rows of a block, split from its text as they are read: from the
// layout's view of the text, or, when `pieces` is given, read from that
// input file in pieces. The views of a row stay valid until the next call.
class BlockRowSource final : public RowSource {
 public:
  // REQUIRES: `block` and `pieces`, when given, outlive the source.
  explicit BlockRowSource(const BlockLayout& block,
                          const InputFile* pieces = nullptr);
  bool Next(std::string_view* values) override;
  // The rows of a mapped text are views into it.
  bool ViewsLast() const override { return !pieces_.has_value(); }

 private:
  std::string_view rows_;
  size_t width_;
  size_t pos_ = 0;
  std::optional<PieceLines> pieces_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_INPUT_READER_H_
