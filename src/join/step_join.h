// One natural join of a stream of rows with a table in memory.
//
// PlanStep() finds, from the attribute lists alone, what joining a right
// table into a left relation gives: the result's attributes, where each
// result value comes from, and the attributes matched. StepJoin then gives
// the result's rows as they are asked for: for each left row in order, one
// row per matching right row, in the right table's order. It reads a few
// left rows ahead of the one it joins, copying them, and starts loading
// what their probes of the index will read, so that the cache misses of
// several probes overlap.
//
// A StepJoin refers to its plan, its left source and the right columns and
// index it is given; they must outlive it. Not thread-safe.

#ifndef NATJOIN_JOIN_STEP_JOIN_H_
#define NATJOIN_JOIN_STEP_JOIN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "join/key_index.h"
#include "table/row_stream.h"
#include "table/schema_merge.h"
#include "table/value_list.h"

namespace natjoin::internal {

struct StepPlan {
  // Where a result value comes from: a column of the left relation or of the
  // right table, by 0-based position.
  struct Source {
    bool right;
    uint32_t column;
  };
  size_t left_width = 0;                 // the left relation's attributes
  size_t right_width = 0;                // the right table's
  std::vector<AttributeRef> attributes;  // of the result
  std::vector<Source> sources;           // by result attribute
  // The matched pairs: left column left_key[i] with right column right_key[i].
  std::vector<size_t> left_key;
  std::vector<size_t> right_key;
};

// The plan of joining a table with the attributes `right` into a relation
// with the attributes `left`. The result's attributes view the strings of
// both lists.
StepPlan PlanStep(const std::vector<AttributeRef>& left,
                  const std::vector<AttributeRef>& right);

class StepJoin final : public RowSource {
 public:
  // Joins the rows of `left` with the `rows` rows of the right table, whose
  // columns are `right`. `index` indexes the right table by the columns of
  // plan.right_key; it is null when the plan matches no attribute. Throws
  // LimitExceeded when rows > KeyIndex::kMaxRows.
  StepJoin(const StepPlan& plan, RowSource* left,
           std::vector<const PackedValue*> right, size_t rows,
           const KeyIndex* index);

  // Makes the join number the right table's rows by their place in the
  // index's RowsByGroup(): the columns it was given are a copy in that
  // order (GroupOrderCopy), so that a group's rows are read from one run of
  // memory.
  // REQUIRES: the index has keys that repeat; Next() not yet called.
  void NumberRowsByGroup() { by_group_ = true; }

  // The views stay valid until the next call.
  bool Next(std::string_view* values) override;

  // The number() of the left row of the row Next() gave last.
  uint64_t number() const override { return ring_[head_].number; }

 private:
  // A left row read ahead: a copy of its values, and its key's hash.
  struct Ahead {
    std::string bytes;
    std::vector<std::string_view> values;
    uint64_t hash = 0;
    uint64_t number = 0;
    KeyIndex::Group group;  // found once the row is near the front
  };
  static constexpr size_t kRing = 16;

  // Reads left rows until one has a match; false when none is left.
  bool NextLeftRow();
  // Reads the next left row into the ring's free entry; false at the end.
  bool ReadAhead();
  void CopyRow(const std::string_view* values, Ahead* entry) const;
  const std::string_view* KeyOf(const Ahead& entry);
  // Starts loading what the probes of the rows ahead read, each stage for
  // a row nearer the front, and probes the row next to the front.
  void PrefetchAhead();
  void FindGroup(Ahead* entry);
  Ahead& AheadBy(size_t distance) { return ring_[(head_ + distance) % kRing]; }

  const StepPlan& plan_;
  RowSource* left_;
  std::vector<const PackedValue*> right_;
  size_t rows_;
  const KeyIndex* index_;
  std::vector<std::string_view> row_;  // a left row as read
  std::vector<std::string_view> key_;
  Ahead ring_[kRing];
  size_t head_ = 0;   // the left row being joined
  size_t count_ = 0;  // rows in the ring, that one included
  bool started_ = false;
  bool by_group_ = false;
  bool left_done_ = false;
  KeyIndex::Group group_;
  uint32_t next_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_JOIN_STEP_JOIN_H_
