// The fold of the join list for tables that do not all fit in memory: each
// table the list names is joined in a stage of its own, the stages pulling
// rows through one another. A table that fits what is left of the memory
// budget is held and indexed; a larger one is joined by way of temporary
// files (GraceJoin). The result is the one Fold gives: the same attributes
// and the same rows in the same order.

#ifndef NATJOIN_DRIVER_STAGED_FOLD_H_
#define NATJOIN_DRIVER_STAGED_FOLD_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "driver/input_file.h"
#include "driver/scan.h"
#include "table/row_stream.h"
#include "table/spill.h"

namespace natjoin::internal {

class StagedFold {
 public:
  // Plans the fold of `layout` in about `budget` bytes, spilling to
  // `space`. The tables held are built here; the spilled ones are written
  // when the first row is asked for. When `pieces`, the input file of a
  // layout whose text is read in pieces, is given, the rows are read from
  // it, and a table held keeps copies of its values.
  // REQUIRES: `layout`, the text it points into, `space` and `pieces`
  // outlive the fold.
  StagedFold(const InputLayout& layout, uint64_t budget, SpillSpace* space,
             const InputFile* pieces = nullptr);
  ~StagedFold();

  StagedFold(const StagedFold&) = delete;
  StagedFold& operator=(const StagedFold&) = delete;

  // "result" when at least one join takes place, else the starting table's
  // name.
  std::string_view name() const;

  const std::vector<AttributeRef>& attributes() const { return attributes_; }

  // Reads the first row of the result, which writes every spilled table
  // out: after it the fold creates no file and writes none.
  void Start();

  // The result's rows, in order, from the first.
  // REQUIRES: Start() was called.
  RowSource& rows() { return *started_; }

 private:
  struct Stage;
  class StartedRows;

  void AddStage(const BlockLayout& block, uint64_t* held, uint64_t budget,
                SpillSpace* space, const InputFile* pieces);

  std::string_view start_name_;
  std::unique_ptr<RowSource> start_;
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<AttributeRef> attributes_;
  RowSource* rows_;
  std::unique_ptr<RowSource> started_;
};

// The memory that holding every table the fold of `layout` joins would take.
uint64_t HeldBytesOfFold(const InputLayout& layout);

// The blocks the fold of `layout` joins, in order, a name's blocks in file
// order for each join-list entry after the first that names any.
std::vector<size_t> FoldSteps(const InputLayout& layout);

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_STAGED_FOLD_H_
