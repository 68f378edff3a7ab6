// The fold of the join list for tables that do not all fit in memory, in
// phases. A phase holds the tables that fit the memory budget together and
// joins them by one JoinPipeline; unless it is the last, its result is
// written to a temporary file that the next phase reads, and its tables are
// let go. A table too large to be held alone is a phase of its own, joined by
// way of temporary files (GraceJoin), whose rows the next phase reads as they
// come. The result is the one Fold gives: the same attributes and the same
// rows in the same order.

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

  // Runs every phase but the last, builds the last one and reads the first
  // row it starts from, which writes every spilled table out: after it the
  // fold creates no file and writes none.
  void Start();

  // The result's attributes.
  // REQUIRES: Start() was called.
  const std::vector<AttributeRef>& attributes() const { return attributes_; }

  // Writes the result's rows, in order, to `sink`.
  // REQUIRES: Start() was called, and Run() was not.
  void Run(RowSink& sink);

 private:
  struct Phase;
  class StartedRows;

  // Makes `phase` join the rows of `rows`, whose attributes are attributes_,
  // and sets attributes_ to the phase's result's.
  void BuildPhase(Phase& phase, RowSource* rows);
  // Writes the result of the held `phase`, run on `rows`, to a new spill
  // file, which source_ then reads, and lets go of the phases before
  // `next`.
  void SpoolPhase(Phase& phase, RowSource* rows, size_t next);

  uint64_t budget_;
  SpillSpace* space_;
  const InputFile* pieces_;
  const InputLayout& layout_;
  std::unique_ptr<RowSource> source_;  // of the phase running
  std::unique_ptr<SpillFile> spool_;   // that source_ reads, after phase one
  std::vector<std::unique_ptr<Phase>> phases_;
  std::vector<AttributeRef> attributes_;
  // The last phase held in memory, null when the last is spilled or there
  // is none; and the rows the result is made from, the first read ahead.
  Phase* last_held_ = nullptr;
  std::unique_ptr<RowSource> started_;
  std::unique_ptr<RowSource> held_rows_;
};

// What holding a table takes beside its rows, about: the table, its index
// and its step of a pipeline, measured on tables of one row.
constexpr uint64_t kHeldTableBytes = 1024;

// The memory that holding every table the fold of `layout` joins would take.
uint64_t HeldBytesOfFold(const InputLayout& layout);

// The blocks the fold of `layout` joins, in order, a name's blocks in file
// order for each join-list entry after the first that names any.
std::vector<size_t> FoldSteps(const InputLayout& layout);

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_STAGED_FOLD_H_
