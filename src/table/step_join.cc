/*
 * Plans one step of a natural join and then runs it a row at a time. PlanStep merges the two
 * attribute lists and notes, for each result attribute, which operand and column supplies it.
 * StepJoin pulls a left row, finds the group of right rows that go with it and gives one joined
 * row per call.
 */
#include "table/step_join.h"

#include <utility>

namespace natjoin::internal {

StepPlan PlanStep(const std::vector<AttributeRef>& left,
                  const std::vector<AttributeRef>& right) {
  ResultSchema schema(left);
  const SchemaMerge merge = schema.Merge(right);
  schema.Add(merge, right);
  StepPlan plan;
  plan.left_width = left.size();
  plan.right_width = right.size();
  plan.left_key = merge.left_key;
  plan.right_key = merge.right_key;
  for (const size_t id : schema.Order()) {
    plan.attributes.push_back(schema.attribute(id));
    // The schema was built from left, so ids below left.size() are left columns and later ids
    // follow merge.added: with 3 left attributes, id 5 is merge.added[2].
    if (id < left.size()) {
      plan.sources.push_back({false, static_cast<uint32_t>(id)});
    } else {
      const size_t position = merge.added[id - left.size()].position;
      plan.sources.push_back({true, static_cast<uint32_t>(position)});
    }
  }
  return plan;
}

StepJoin::StepJoin(const StepPlan& plan, RowSource* left,
                   std::vector<const PackedValue*> right, size_t rows,
                   const KeyIndex* index)
    : plan_(plan),
      left_(left),
      right_(std::move(right)),
      rows_(rows),
      index_(index),
      left_row_(plan.left_width),
      key_(plan.left_key.size()) {}

bool StepJoin::NextLeftRow() {
  for (;;) {
    if (!left_->Next(left_row_.data())) return false;
    next_ = 0;
    // Without an index the group spans all rows_ right rows, so each left row pairs with every one
    // of them.
    if (index_ == nullptr) {
      group_ = KeyIndex::Group{0, static_cast<uint32_t>(rows_), nullptr};
    } else {
      for (size_t k = 0; k < key_.size(); ++k) {
        key_[k] = left_row_[plan_.left_key[k]];
      }
      group_ = index_->Find(index_->HashOf(key_.data()), key_.data());
    }
    // An empty group makes the loop move on to the next left row.
    if (group_.count > 0) return true;
  }
}

bool StepJoin::Next(std::string_view* values) {
  if (next_ >= group_.count && !NextLeftRow()) return false;
  const uint32_t row = group_.Row(next_++);
  for (size_t a = 0; a < plan_.sources.size(); ++a) {
    const StepPlan::Source s = plan_.sources[a];
    values[a] = s.right ? ValueList::Unpack(right_[s.column][row])
                        : left_row_[s.column];
  }
  return true;
}

}  // namespace natjoin::internal
