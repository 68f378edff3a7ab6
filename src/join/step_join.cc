/*
 * Joins a stream of left rows with an in-memory right table through a ring of up to 16 copied
 * rows. A row enters at the back with its key hashed, has its index data loaded in stages as it
 * moves forward, and gives its result rows from the front. Next() walks the front row's matches
 * and calls NextLeftRow() when they run out.
 */
#include "join/step_join.h"

#include <utility>

#include "util/prefetch.h"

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
    // Ids from left.size() on count through merge.added. With 3 left attributes, id 4 is
    // merge.added[1], whose position is the right column.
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
      row_(plan.left_width),
      key_(plan.left_key.size()) {
  // FindGroup() narrows rows_ to uint32_t, so the size is checked before any row is read.
  if (rows > KeyIndex::kMaxRows) KeyIndex::ThrowTooManyRows();
  for (Ahead& entry : ring_) entry.values.resize(plan.left_width);
}

void StepJoin::CopyRow(const std::string_view* values, Ahead* entry) const {
  entry->bytes.clear();
  for (size_t i = 0; i < plan_.left_width; ++i) entry->bytes += values[i];
  // Views are taken only after the last append, since growing bytes could move it and leave
  // earlier views dangling.
  const char* p = entry->bytes.data();
  for (size_t i = 0; i < plan_.left_width; ++i) {
    entry->values[i] = std::string_view(p, values[i].size());
    p += values[i].size();
  }
}

const std::string_view* StepJoin::KeyOf(const Ahead& entry) {
  for (size_t k = 0; k < key_.size(); ++k) {
    key_[k] = entry.values[plan_.left_key[k]];
  }
  return key_.data();
}

bool StepJoin::ReadAhead() {
  if (left_done_ || !left_->Next(row_.data())) {
    left_done_ = true;
    return false;
  }
  // With head_ at 14 and count_ at 3 the free entry is (14 + 3) % 16 = 1. With count_ at kRing
  // this would overwrite the front row, so the caller checks first.
  Ahead& entry = AheadBy(count_++);
  entry.number = left_->number();
  CopyRow(row_.data(), &entry);
  if (index_ != nullptr) {
    entry.hash = index_->HashOf(KeyOf(entry));
    index_->Prefetch(entry.hash);
  }
  return true;
}

void StepJoin::PrefetchAhead() {
  // Unless count_ exceeds the distance, the entry there holds no row waiting to be joined.
  if (index_ != nullptr && count_ > kRing / 2) {
    index_->PrefetchFirstRow(AheadBy(kRing / 2).hash);
  }
  if (index_ != nullptr && count_ > kRing / 4) {
    index_->PrefetchFirstKey(AheadBy(kRing / 4).hash);
  }
  if (count_ > 1) {
    Ahead& entry = AheadBy(1);
    FindGroup(&entry);
    if (entry.group.count > 0) {
      for (const StepPlan::Source s : plan_.sources) {
        if (s.right) PrefetchLine(&right_[s.column][entry.group.first]);
      }
    }
  }
}

void StepJoin::FindGroup(Ahead* entry) {
  if (index_ == nullptr) {
    // Without an index each left row matches the whole right table, which gives the cross product.
    entry->group = KeyIndex::Group{0, static_cast<uint32_t>(rows_), nullptr};
    return;
  }
  entry->group = index_->Find(entry->hash, KeyOf(*entry));
  if (by_group_) entry->group = index_->InGroupOrder(entry->group);
}

bool StepJoin::NextLeftRow() {
  for (;;) {
    const bool first = !started_;
    if (started_) {
      if (count_ == 0) return false;
      // The front row is given up only here, because number() and the views from Next() read its
      // entry until then.
      head_ = (head_ + 1) % kRing;
      --count_;
    }
    started_ = true;
    while (count_ < kRing && ReadAhead()) {
    }
    if (count_ == 0) return false;
    // Every other row was probed while it was next to the front.
    if (first) FindGroup(&ring_[head_]);
    PrefetchAhead();
    next_ = 0;
    group_ = ring_[head_].group;
    if (group_.count > 0) return true;
  }
}

bool StepJoin::Next(std::string_view* values) {
  if (next_ >= group_.count && !NextLeftRow()) return false;
  const uint32_t row = group_.Row(next_++);
  const Ahead& entry = ring_[head_];
  for (size_t a = 0; a < plan_.sources.size(); ++a) {
    const StepPlan::Source s = plan_.sources[a];
    values[a] = s.right ? ValueList::Unpack(right_[s.column][row])
                        : entry.values[s.column];
  }
  return true;
}

}  // namespace natjoin::internal
