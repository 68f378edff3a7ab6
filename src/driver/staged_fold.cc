#include "driver/staged_fold.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "driver/reader.h"
#include "table/grace_join.h"
#include "table/group_order.h"
#include "table/pipeline.h"
#include "table/spill_rows.h"
#include "table/step_join.h"

namespace natjoin::internal {

namespace {

// The blocks of each name, in file order.
std::unordered_map<std::string_view, std::vector<size_t>> BlocksByName(
    const InputLayout& layout) {
  std::unordered_map<std::string_view, std::vector<size_t>> blocks;
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    blocks[layout.blocks[k].name].push_back(k);
  }
  return blocks;
}

// The memory `block` takes held: its values are views into the text, or,
// when the text is read in pieces, copies.
uint64_t HeldBytesOfBlock(const BlockLayout& block, bool copied = false) {
  return kHeldTableBytes + GraceJoin::HeldBytes(block.row_count,
                                                block.attribute_count,
                                                copied ? block.rows_bytes : 0);
}

// The most that the copy of a block in the order of its groups takes, which
// the in-memory join reads a large block whose keys repeat from: every
// value, packed, and its bytes; nothing for a block too small to be copied.
uint64_t GroupOrderCopyBytes(const BlockLayout& block) {
  if (!GroupOrderCopy::MayCopy(block.row_count)) return 0;
  return block.rows_bytes + uint64_t{block.row_count} * block.attribute_count *
                                sizeof(PackedValue);
}

// The rows of a source, each copied, so that the views of a row stay valid
// while the source gives JoinPipeline::kBatchRows more.
class CopiedRows final : public RowSource {
 public:
  CopiedRows(RowSource* rows, size_t width)
      : rows_(rows), width_(width), values_(width), copies_(kCopies) {}

  bool Next(std::string_view* values) override {
    if (!rows_->Next(values_.data())) return false;
    std::string& copy = copies_[next_++ % kCopies];
    copy.clear();
    for (size_t i = 0; i < width_; ++i) copy += values_[i];
    const char* p = copy.data();
    for (size_t i = 0; i < width_; ++i) {
      values[i] = std::string_view(p, values_[i].size());
      p += values_[i].size();
    }
    return true;
  }

 private:
  static constexpr size_t kCopies = JoinPipeline::kBatchRows + 1;

  RowSource* rows_;
  size_t width_;
  std::vector<std::string_view> values_;
  std::vector<std::string> copies_;
  size_t next_ = 0;
};

// Writes rows to a spill file, numbered from 0.
class SpillSink final : public RowSink {
 public:
  SpillSink(SpillWriter* writer, size_t width)
      : writer_(writer), width_(width) {}

  void Write(const std::string_view* values) override {
    writer_->Write(seq_++, values, width_);
  }

 private:
  SpillWriter* writer_;
  size_t width_;
  uint64_t seq_ = 0;
};

// An attribute's name and type, as a key.
struct AttributeKey {
  size_t operator()(const AttributeRef& a) const {
    return std::hash<std::string_view>()(a.name) * 31 +
           std::hash<std::string_view>()(a.type);
  }
  bool operator()(const AttributeRef& a, const AttributeRef& b) const {
    return a.name == b.name && a.type == b.type;
  }
};

// `attributes`, each viewing the same bytes in `left` or in the header of
// one of `blocks` of `layout`, which outlive the tables the pipeline's
// attributes view.
std::vector<AttributeRef> InLayout(const std::vector<AttributeRef>& attributes,
                                   const std::vector<AttributeRef>& left,
                                   const InputLayout& layout,
                                   const std::vector<size_t>& blocks) {
  std::unordered_set<AttributeRef, AttributeKey, AttributeKey> stable(
      left.begin(), left.end());
  for (size_t k : blocks) {
    const std::vector<AttributeRef> right = BlockAttributes(layout.blocks[k]);
    stable.insert(right.begin(), right.end());
  }
  std::vector<AttributeRef> result;
  result.reserve(attributes.size());
  for (const AttributeRef& a : attributes) result.push_back(*stable.find(a));
  return result;
}

}  // namespace

std::vector<size_t> FoldSteps(const InputLayout& layout) {
  const auto blocks = BlocksByName(layout);
  std::vector<size_t> steps;
  for (size_t e = 1; e < layout.join_list.size(); ++e) {
    const auto found = blocks.find(layout.join_list[e]);
    if (found == blocks.end()) continue;
    steps.insert(steps.end(), found->second.begin(), found->second.end());
  }
  return steps;
}

uint64_t HeldBytesOfFold(const InputLayout& layout) {
  const auto blocks = BlocksByName(layout);
  std::vector<bool> counted(layout.blocks.size());
  uint64_t held = 0;
  for (size_t e = 1; e < layout.join_list.size(); ++e) {
    const auto found = blocks.find(layout.join_list[e]);
    if (found == blocks.end() || counted[found->second[0]]) continue;
    for (size_t k : found->second) {
      counted[k] = true;
      held += HeldBytesOfBlock(layout.blocks[k]) +
              GroupOrderCopyBytes(layout.blocks[k]);
    }
  }
  return held;
}

// One phase of the fold: tables held, joined by one pipeline, or one table
// too large to hold, joined by way of temporary files.
struct StagedFold::Phase {
  bool spilled = false;
  std::vector<size_t> blocks;  // in the order they are joined
  // Built by BuildPhase(): for a phase held, each distinct block's table
  // and the pipeline; for a spilled one, the GraceJoin and its right rows.
  std::unordered_map<size_t, std::unique_ptr<Table>> tables;
  std::unique_ptr<JoinPipeline> pipeline;
  StepPlan plan;
  std::unique_ptr<RowSource> right;
  std::unique_ptr<RowSource> join;
};

StagedFold::StagedFold(const InputLayout& layout, uint64_t budget,
                       SpillSpace* space, const InputFile* pieces)
    : budget_(budget),
      space_(space),
      pieces_(pieces),
      layout_(layout),
      source_(std::make_unique<BlockRowSource>(layout.blocks[layout.start],
                                               pieces)),
      attributes_(BlockAttributes(layout.blocks[layout.start])) {
  // Half the budget for the tables held, half for the spilled join that
  // runs at a time.
  const uint64_t room = budget / 2;
  uint64_t held = 0;
  std::unordered_set<size_t> in_phase;
  for (size_t k : FoldSteps(layout)) {
    const BlockLayout& block = layout.blocks[k];
    const uint64_t bytes =
        HeldBytesOfBlock(block, pieces != nullptr) + GroupOrderCopyBytes(block);
    if (bytes > room) {
      auto phase = std::make_unique<Phase>();
      phase->spilled = true;
      phase->blocks.push_back(k);
      phases_.push_back(std::move(phase));
      continue;
    }
    const bool again = in_phase.contains(k);
    if (phases_.empty() || phases_.back()->spilled ||
        (!again && held + bytes > room)) {
      phases_.push_back(std::make_unique<Phase>());
      held = 0;
      in_phase.clear();
    }
    if (in_phase.insert(k).second) held += bytes;
    phases_.back()->blocks.push_back(k);
  }
}

StagedFold::~StagedFold() = default;

void StagedFold::BuildPhase(Phase& phase, RowSource* rows) {
  if (phase.spilled) {
    const BlockLayout& block = layout_.blocks[phase.blocks[0]];
    phase.plan = PlanStep(attributes_, BlockAttributes(block));
    phase.right = std::make_unique<BlockRowSource>(block, pieces_);
    const uint64_t right_bytes = HeldBytesOfBlock(block, /*copied=*/true);
    phase.join = std::make_unique<GraceJoin>(
        phase.plan, rows, phase.right.get(), right_bytes, budget_ / 2, space_);
    attributes_ = phase.plan.attributes;
    return;
  }
  phase.pipeline = std::make_unique<JoinPipeline>(attributes_);
  std::unordered_map<size_t, size_t> ids;
  for (size_t k : phase.blocks) {
    std::unique_ptr<Table>& table = phase.tables[k];
    if (table == nullptr) {
      table = std::make_unique<Table>(
          BuildTable(layout_.blocks[k], nullptr, pieces_));
    }
    const size_t id = ids.try_emplace(k, ids.size()).first->second;
    phase.pipeline->AddStep(*table, id);
  }
  attributes_ = InLayout(phase.pipeline->attributes(), attributes_, layout_,
                         phase.blocks);
}

void StagedFold::SpoolPhase(Phase& phase, RowSource* rows, size_t next) {
  const size_t buffer =
      std::clamp<uint64_t>(budget_ / 8, size_t{4} << 10, size_t{1} << 20);
  std::unique_ptr<SpillFile> file = space_->Create();
  SpillWriter writer(file.get(), buffer);
  SpillSink sink(&writer, attributes_.size());
  CopiedRows copied(rows, phase.pipeline->start_width());
  phase.pipeline->Run(copied, sink);
  writer.Flush();
  for (size_t p = 0; p < next; ++p) phases_[p].reset();
  source_ = std::make_unique<SpillReader>(file.get(), 0, writer.offset(),
                                          attributes_.size(), buffer);
  spool_ = std::move(file);
}

// The rows of a source whose first row was read ahead.
class StagedFold::StartedRows final : public RowSource {
 public:
  StartedRows(RowSource* rows, size_t width) : rows_(rows), first_(width) {
    has_first_ = rows_->Next(first_.data());
  }

  bool Next(std::string_view* values) override {
    if (!first_given_) {
      first_given_ = true;
      std::copy(first_.begin(), first_.end(), values);
      return has_first_;
    }
    return has_first_ && rows_->Next(values);
  }

 private:
  RowSource* rows_;
  std::vector<std::string_view> first_;
  bool has_first_ = false;
  bool first_given_ = false;
};

void StagedFold::Start() {
  RowSource* rows = source_.get();
  for (size_t p = 0; p < phases_.size(); ++p) {
    Phase& phase = *phases_[p];
    BuildPhase(phase, rows);
    if (phase.spilled) {
      rows = phase.join.get();
    } else if (p + 1 < phases_.size()) {
      SpoolPhase(phase, rows, p + 1);
      rows = source_.get();
    } else {
      last_held_ = &phase;
      const size_t width = phase.pipeline->start_width();
      started_ = std::make_unique<StartedRows>(rows, width);
      held_rows_ = std::make_unique<CopiedRows>(started_.get(), width);
      return;
    }
  }
  started_ = std::make_unique<StartedRows>(rows, attributes_.size());
}

void StagedFold::Run(RowSink& sink) {
  if (last_held_ != nullptr) {
    last_held_->pipeline->Run(*held_rows_, sink);
    return;
  }
  std::vector<std::string_view> row(attributes_.size());
  while (started_->Next(row.data())) sink.Write(row.data());
}

std::string_view StagedFold::name() const {
  return phases_.empty() ? layout_.blocks[layout_.start].name : "result";
}

}  // namespace natjoin::internal
