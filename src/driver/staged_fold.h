// The fold of the join list for tables that do not all fit in memory: each
// table the list names is joined in a stage of its own, the stages pulling
// rows through one another. Tables are held and indexed while they fit the
// memory budget together; when the next one does not fit with those, but
// fits alone, the result so far is written to a temporary file, the tables
// held are let go, and a new phase of stages reads that file. A table too
// large to be held alone is joined by way of temporary files (GraceJoin).
// The result is the one Fold gives: the same attributes and the same rows in
// the same order.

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
  // `space`. Nothing is built or written before Start(). When `pieces`, the
  // input file of a layout whose text is read in pieces, is given, the rows
  // are read from it, and a table held keeps copies of its values.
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

  // Runs every phase but the last, builds the last one's tables and reads
  // the first row of the result, which writes every spilled table out:
  // after it the fold creates no file and writes none.
  void Start();

  // The result's rows, in order, from the first.
  // REQUIRES: Start() was called.
  RowSource& rows() { return *started_; }

 private:
  struct Stage;
  class StartedRows;

  // Builds the stages [begin, end), which read the rows of `rows`, and
  // returns the rows of the last.
  RowSource* BuildStages(size_t begin, size_t end, RowSource* rows);
  void BuildStage(Stage& stage, RowSource* rows);
  // Writes the rows of `rows`, `width` values each, to a new spill file, and
  // lets go of every stage before `end` and of the source they read.
  void SpoolPhase(RowSource* rows, size_t width, size_t end);

  uint64_t budget_;
  SpillSpace* space_;
  const InputFile* pieces_;
  std::string_view start_name_;
  std::unique_ptr<RowSource> source_;  // of the phase running
  std::unique_ptr<SpillFile> spool_;   // that source_ reads, after phase one
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<size_t> phase_begin_;  // the first stage of each later phase
  std::vector<AttributeRef> attributes_;
  std::unique_ptr<RowSource> started_;
};

// The memory that holding every table the fold of `layout` joins would take.
uint64_t HeldBytesOfFold(const InputLayout& layout);

// The blocks the fold of `layout` joins, in order, a name's blocks in file
// order for each join-list entry after the first that names any.
std::vector<size_t> FoldSteps(const InputLayout& layout);

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_STAGED_FOLD_H_
