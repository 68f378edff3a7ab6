// JoinPipeline evaluates a left-deep chain of natural joins as one pass: a
// starting relation joined with one table after another, each step's result
// the left operand of the next. The rows of the starting relation are driven
// through the steps as nested loops (for each starting row in order, for each
// matching row of the first table in order, and so on), and every finished
// row goes straight to a sink. No intermediate result is held: memory depends
// on the tables joined, never on the size of the result.
//
// The pipeline refers to the tables it joins and to the strings of the
// attributes it was given; they must outlive it and stay unchanged. Each step
// costs time logarithmic in the result's width per attribute of the table
// joined, so a chain of many narrow tables is planned in time n log n. Not
// thread-safe while steps are added; attributes() and Run() may be called
// concurrently.

#ifndef NATJOIN_JOIN_PIPELINE_H_
#define NATJOIN_JOIN_PIPELINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "join/group_order.h"
#include "join/key_index.h"
#include "natjoin/table.h"
#include "table/row_stream.h"
#include "table/schema_merge.h"

namespace natjoin::internal {

class JoinPipeline {
 public:
  // A pipeline without steps, whose result is the starting relation with
  // the attributes `start`. A joined table of `min_copy_rows` rows or more
  // is read from a copy in the order of its index's groups once the rows
  // visited pay for it (GroupOrderCopy); a smaller one where its rows lie.
  explicit JoinPipeline(std::vector<AttributeRef> start,
                        size_t min_copy_rows = GroupOrderCopy::kMinRows);
  ~JoinPipeline();

  JoinPipeline(const JoinPipeline&) = delete;
  JoinPipeline& operator=(const JoinPipeline&) = delete;

  // Joins `right` into the result as the next step. `id` names the table
  // among those the pipeline joins: equal ids for the same table, small
  // numbers. Joining a table again where that cannot change the result (it
  // has no duplicate rows, and its attributes are already matched to the
  // same attributes of the result) adds no step, so a chain that repeats
  // tables costs memory only for the distinct ones.
  // Returns true when the join can only leave rows of the result out:
  // `right` adds no attribute and no two of its rows are alike.
  // Throws std::invalid_argument when `right`'s columns differ in length,
  // and LimitExceeded when it has more than KeyIndex::kMaxRows rows.
  bool AddStep(const Table& right, size_t id);

  // The same, the pipeline viewing `attributes` in place of `right`'s own,
  // for a caller that lets `right` go before the result's attributes.
  // REQUIRES: `attributes` equal `right`'s, and the strings they view
  // outlive the pipeline and every copy of its attributes.
  bool AddStep(const Table& right, size_t id,
               const std::vector<AttributeRef>& attributes);

  // The number of the starting relation's attributes.
  size_t start_width() const { return start_width_; }

  // True once AddStep() has been called.
  bool joined() const { return joined_; }

  // The number of steps: the tables joined, less those joined again where
  // that could not change the result. Joining a table adds no step exactly
  // when the pipeline stays as it was.
  size_t steps() const;

  // The number of AddStep() calls so far, for tests that bound the work of
  // planning a chain.
  size_t add_step_calls() const { return add_step_calls_; }

  // The number of the result's attributes.
  size_t width() const { return schema_.size(); }

  // The result's attributes, in order. The reference stays valid until the
  // next AddStep().
  const std::vector<AttributeRef>& attributes() const;

  // Writes every result row to `sink`, in nested-loop order, taking the
  // starting relation's rows from `source`. Before the rows of each
  // starting row, tells the sink that row's number(). The rows of a source
  // whose views do not last are copied a few at a time: Run() holds about
  // kBatchBytes of them, or one row when it is longer.
  void Run(RowSource& source, RowSink& sink) const;

  static constexpr size_t kBatchBytes = size_t{64} << 10;

 private:
  // Where a value comes from: level 0 is the starting relation, level k the
  // table of step k; `column` is a 0-based position in it.
  struct ValueSource {
    uint32_t level;
    uint32_t column;
    bool operator==(const ValueSource&) const = default;
  };
  struct Step;
  struct TableState;
  class Runner;

  // AddStep() with `right`'s attributes, or `attributes` when given.
  bool Join(const Table& right, size_t id,
            const std::vector<AttributeRef>* attributes);
  const KeyIndex* IndexFor(TableState& state, const Table& table,
                           const std::vector<size_t>& key_columns, size_t rows);
  // Brings attributes_ and sources_ up to date with schema_.
  void UpdateOrder() const;

  size_t start_width_;
  size_t min_copy_rows_;
  ResultSchema schema_;
  std::vector<ValueSource> sources_by_id_;  // by attribute id in schema_
  std::vector<Step> steps_;
  std::vector<TableState> tables_;  // by id
  // Counts the changes of schema_: under one version the result has the
  // same attributes.
  size_t schema_version_ = 0;
  size_t max_key_ = 0;
  size_t add_step_calls_ = 0;
  bool joined_ = false;

  // The result's attributes and their sources in result order, made from
  // schema_ when first needed after it changed.
  mutable std::mutex order_mutex_;
  mutable bool order_stale_ = false;
  mutable std::vector<AttributeRef> attributes_;
  mutable std::vector<ValueSource> sources_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_JOIN_PIPELINE_H_
