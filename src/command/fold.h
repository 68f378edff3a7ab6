// The fold of the join list: the starting table joined, left to right, with
// every table that each further join-list entry names, in file order, in
// phases. A phase holds the tables that fit its memory together and joins
// them by one JoinPipeline; unless it is the last, its result is written to
// a temporary file that the next phase reads, and its tables are let go. A
// table too large to be held alone is a phase of its own, joined by way of
// temporary files (GraceJoin), whose rows the next phase reads as they come.
// When every table the fold joins fits the budget together, the fold is one
// phase held and writes no file. Whatever its phases, the result has the
// same attributes and the same rows in the same order, produced as they are
// written. Not thread-safe.

#ifndef NATJOIN_COMMAND_FOLD_H_
#define NATJOIN_COMMAND_FOLD_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "input/input_file.h"
#include "input/scan.h"
#include "join/pipeline.h"
#include "spill/memory_plan.h"
#include "spill/spill.h"
#include "table/row_stream.h"

namespace natjoin::internal {

class Fold {
 public:
  // The fold of `layout` in the memory `plan` gives, spilling to `space`:
  // one phase held in `plan.budget` when the text is mapped and every table
  // the fold joins fits there together (HeldBytesOfFold()), else phases of
  // `plan.held` each. Nothing is built or written before Start(). When
  // `pieces`, the input file of a layout whose text is read in pieces, is
  // given, the rows are read from it, and a table held keeps copies of its
  // values.
  // REQUIRES: `layout`, the text it points into, `space` and `pieces`
  // outlive the fold.
  Fold(const InputLayout& layout, const MemoryPlan& plan, SpillSpace* space,
       const InputFile* pieces = nullptr);
  ~Fold();

  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  // "result" when at least one join takes place, else the starting table's
  // name.
  // REQUIRES: Start() was called.
  std::string_view name() const;

  // Builds the phases in join order, running each phase held but the last
  // into a spill file, and, unless the last phase starts from the starting
  // table's own rows, reads the first row it starts from, which writes
  // every spilled table out: after it the fold creates no file and writes
  // none.
  void Start();

  // The result's attributes.
  // REQUIRES: Start() was called.
  const std::vector<AttributeRef>& attributes() const { return attributes_; }

  // Writes the result's rows, in order, to `sink`.
  // REQUIRES: Start() was called, and Run() was not.
  void Run(RowSink& sink);

  // The pipeline of the last phase when it is held, else null; for tests
  // that bound the work of a fold.
  // REQUIRES: Start() was called.
  const JoinPipeline* held_pipeline() const;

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
  // The starting table's own rows, when the last phase, held, starts from
  // them: held in the phase, or read from the text; else null.
  RowSource* StartTableRows();

  const InputLayout& layout_;
  MemoryPlan plan_;
  uint64_t room_;  // what the tables of one phase held may take together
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
  // The rows of the last phase, or of the result when the last phase is not
  // held, with the first read ahead.
  std::unique_ptr<RowSource> started_;
  std::unique_ptr<RowSource> table_rows_;  // of the starting table, held
  RowSource* held_rows_ = nullptr;         // what the last phase held reads
};

// The memory that holding every table the fold of `layout` joins would take.
uint64_t HeldBytesOfFold(const InputLayout& layout);

}  // namespace natjoin::internal

#endif  // NATJOIN_COMMAND_FOLD_H_
