// GraceJoin joins a stream of rows with a table too large for memory, by
// way of temporary files.
//
// Both sides are split by a keyed hash of their matched values into
// partitions, written to spill files: the left rows numbered in order, the
// right rows in order, each right partition cut into chunks that fit the
// memory given. Each chunk in turn is loaded and indexed, and the rows of
// its partition's left side are joined with it, the values each result row
// takes from the right side going to a spill file with the number of its
// left row. Those runs are each in left row order. The partition of every
// left row is written down too, a byte each in order; reading each left row
// again from its partition, and its results' right values from the
// partition's runs, chunk after chunk, gives the rows in the order of the
// join in memory: the left rows in order, and each one's matches in the
// right table's order. What spills grows with the result only by the values
// the right side adds. A skewed key whose rows fill a partition costs more
// chunks, not more memory; a join without matched attributes has one
// partition.
//
// The memory held stays near what is given, apart from a right row
// larger than it. A GraceJoin refers to its plan, its sources and its
// spill space; they must outlive it. Not thread-safe.

#ifndef NATJOIN_SPILL_GRACE_JOIN_H_
#define NATJOIN_SPILL_GRACE_JOIN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "spill/memory_plan.h"
#include "spill/spill.h"
#include "spill/spill_rows.h"
#include "table/row_stream.h"
#include "table/schema_merge.h"
#include "util/hash.h"

namespace natjoin::internal {

// What joining a table with the attributes `right` into a relation with the
// attributes `left` gives, found from the attribute lists alone.
struct StepPlan {
  // Where a result value comes from: a column of the left relation or of the
  // right table, by 0-based position.
  struct Source {
    bool right;
    uint32_t column;
  };
  std::vector<AttributeRef> left;
  std::vector<AttributeRef> right;
  std::vector<AttributeRef> attributes;  // of the result
  std::vector<Source> sources;           // by result attribute
  // The matched pairs: left column left_key[i] with right column right_key[i].
  std::vector<size_t> left_key;
  std::vector<size_t> right_key;
};

// The plan of joining `right` into `left`. Its attributes view the strings
// of both lists.
StepPlan PlanStep(const std::vector<AttributeRef>& left,
                  const std::vector<AttributeRef>& right);

class GraceJoin final : public RowSource {
 public:
  // Joins the rows of `left` with those of `right` as `plan` says, holding
  // what `memory` allows. `right_bytes` estimates the memory the right table
  // would take when held whole, and sets the number of partitions.
  // Reading begins with the first Next(); a full or failing spill space is
  // then thrown as SpillError.
  GraceJoin(const StepPlan& plan, RowSource* left, RowSource* right,
            uint64_t right_bytes, const SpilledJoinMemory& memory,
            SpillSpace* space);
  ~GraceJoin() override;

  // The views stay valid until the next call.
  bool Next(std::string_view* values) override;

 private:
  struct Partition;
  struct Region {
    uint64_t begin;
    uint64_t end;
  };

  void Prepare();
  void PartitionRight();
  // Partitions the left rows, from `row`, the first, on; `row` is then
  // the buffer the others are read into.
  void PartitionLeft(std::string_view* row);
  void JoinPartition(Partition& partition, SpillWriter* out);
  // The rows a chunk of `rows` rows, `bytes` bytes of records, must have
  // to be read in the order of its groups: none when it outgrows the caches
  // and its copy fits the memory given to it, else more than it has.
  size_t MinCopyRows(size_t rows, size_t bytes) const;
  void JoinChunk(Partition& partition, Region chunk, size_t chunk_rows,
                 SpillWriter* out);
  void StartMerge();
  // The result row of left_row_ and right_row_, in the result's order.
  void MergeRow(std::string_view* values) const;
  // Lets go of the spill files and their buffers once the last row is
  // given, so that a fold of many spilled joins holds those of the joins
  // still running only.
  void Finish();
  size_t PartitionOf(const std::string_view* row,
                     const std::vector<size_t>& key) const;

  const StepPlan& plan_;
  RowSource* left_;
  RowSource* right_;
  SpillSpace* space_;
  SpilledJoinMemory memory_;
  int partition_bits_ = 0;
  SipKey hash_key_;
  bool prepared_ = false;
  bool finished_ = false;

  std::vector<Partition> partitions_;
  // The positions in the result of the values the right side gives, in
  // order: what a result row is spilled as.
  std::vector<size_t> right_positions_;
  // The partition of each left row, a byte each, in order: the merge reads
  // each left row's results from the runs of its partition.
  std::unique_ptr<SpillFile> order_;
  uint64_t order_end_ = 0;
  std::unique_ptr<SpillByteReader> order_reader_;
  std::unique_ptr<SpillFile> results_;
  std::vector<Region> runs_;       // of results_, by partition then chunk
  std::vector<size_t> first_run_;  // of each partition, then runs_.size()
  std::vector<std::unique_ptr<SpillReader>> readers_;  // of each run
  // The left row being merged, the right values of its result row being
  // given, and the runs left to read its results from.
  std::vector<std::string_view> left_row_;
  SpillReader* merged_left_ = nullptr;  // the reader left_row_ is from
  std::vector<std::string_view> right_row_;
  uint64_t seq_ = 0;
  size_t run_ = 0;
  size_t run_end_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_SPILL_GRACE_JOIN_H_
