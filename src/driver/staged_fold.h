// The fold of the join list for tables that do not all fit in memory, in
// phases. A phase holds the tables that fit its memory together and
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
#include "table/memory_plan.h"
#include "table/row_stream.h"
#include "table/spill.h"

namespace natjoin::internal {

class StagedFold {
 public:
  // The fold of `layout` in the memory `plan` gives, spilling to `space`.
  // Nothing is built or written before Start(). When `pieces`, the
  // input file of a layout whose text is read in pieces, is given, the rows
  // are read from it, and a table held keeps copies of its values.
  // REQUIRES: `layout`, the text it points into, `space` and `pieces`
  // outlive the fold.
  StagedFold(const InputLayout& layout, const MemoryPlan& plan,
             SpillSpace* space, const InputFile* pieces = nullptr);
  ~StagedFold();

  StagedFold(const StagedFold&) = delete;
  StagedFold& operator=(const StagedFold&) = delete;

  // "result" when at least one join takes place, else the starting table's
  // name.
  // REQUIRES: Start() was called.
  std::string_view name() const;

  // Builds the phases in join order, running each phase held but the last
  // into a spill file, and reads the first row the last phase starts from,
  // which writes every spilled table out: after it the fold creates no file
  // and writes none.
  void Start();

  // The result's attributes.
  // REQUIRES: Start() was called.
  const std::vector<AttributeRef>& attributes() const { return attributes_; }

  // Writes the result's rows, in order, to `sink`.
  // REQUIRES: Start() was called, and Run() was not.
  void Run(RowSink& sink);

 private:
  struct HeldPhase;
  struct SpilledJoin;
  class StartedRows;

  // Joins `block` into the result: into the phase held, when it fits there;
  // into a new phase held, after the one held is written out, when it fits
  // alone; else by way of temporary files. Returns true when the join is
  // known to leave rows out only, never to add or change one.
  bool JoinBlock(size_t block);
  // The number of the result's attributes so far.
  size_t Width() const;
  // Writes the result of the phase held, run on rows_, to a new spill file,
  // which rows_ then reads, and lets go of everything before.
  void SpoolHeldPhase();

  const InputLayout& layout_;
  MemoryPlan plan_;
  SpillSpace* space_;
  const InputFile* pieces_;
  bool joins_ = false;
  // The starting table's rows, then those of the last phase written out,
  // from spool_.
  std::unique_ptr<RowSource> source_;
  std::unique_ptr<SpillFile> spool_;
  // The joins by way of temporary files since the last spool.
  std::vector<std::unique_ptr<SpilledJoin>> spilled_;
  std::unique_ptr<HeldPhase> held_;       // the phase held being built, or null
  RowSource* rows_ = nullptr;             // what the phase being built reads
  std::vector<AttributeRef> attributes_;  // of rows_, then of the result
  std::unique_ptr<RowSource> started_;
  std::unique_ptr<RowSource> held_rows_;
};

// The memory that holding every table the fold of `layout` joins would take.
uint64_t HeldBytesOfFold(const InputLayout& layout);

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_STAGED_FOLD_H_
