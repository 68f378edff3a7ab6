#include "driver/staged_fold.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "driver/reader.h"
#include "table/grace_join.h"
#include "table/group_order.h"
#include "table/key_index.h"
#include "table/spill_rows.h"
#include "table/step_join.h"
#include "table/table_access.h"

namespace natjoin::internal {

namespace {

// The stages of a phase pull rows through one another, each a few frames
// of the stack deeper, so a phase has at most this many.
constexpr size_t kMaxPhaseStages = 256;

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
  return GraceJoin::HeldBytes(block.row_count, block.attribute_count,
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

// One join of the fold: in memory (`table` and `index`), or spilled (`right`
// read by a GraceJoin).
struct StagedFold::Stage {
  const BlockLayout* block;
  bool held;
  StepPlan plan;
  std::unique_ptr<Table> table;
  std::unique_ptr<KeyIndex> index;
  std::unique_ptr<RowSource> right;
  std::unique_ptr<RowSource> join;
};

StagedFold::StagedFold(const InputLayout& layout, uint64_t budget,
                       SpillSpace* space, const InputFile* pieces)
    : budget_(budget),
      space_(space),
      pieces_(pieces),
      start_name_(layout.blocks[layout.start].name),
      source_(std::make_unique<BlockRowSource>(layout.blocks[layout.start],
                                               pieces)),
      attributes_(BlockAttributes(layout.blocks[layout.start])) {
  // Half the budget for the tables held, half for the spilled join that
  // runs at a time.
  const uint64_t room = budget / 2;
  uint64_t held = 0;
  size_t phase_begin = 0;
  for (size_t k : FoldSteps(layout)) {
    auto stage = std::make_unique<Stage>();
    stage->block = &layout.blocks[k];
    stage->plan = PlanStep(attributes_, BlockAttributes(*stage->block));
    const uint64_t bytes = HeldBytesOfBlock(*stage->block, pieces != nullptr);
    stage->held = bytes <= room;
    if ((stage->held && held + bytes > room) ||
        stages_.size() - phase_begin == kMaxPhaseStages) {
      phase_begin = stages_.size();
      phase_begin_.push_back(phase_begin);
      held = 0;
    }
    if (stage->held) held += bytes;
    attributes_ = stage->plan.attributes;
    stages_.push_back(std::move(stage));
  }
}

StagedFold::~StagedFold() = default;

void StagedFold::BuildStage(Stage& stage, RowSource* left) {
  const BlockLayout& block = *stage.block;
  if (!stage.held) {
    stage.right = std::make_unique<BlockRowSource>(block, pieces_);
    const uint64_t right_bytes = HeldBytesOfBlock(block, /*copied=*/true);
    stage.join = std::make_unique<GraceJoin>(
        stage.plan, left, stage.right.get(), right_bytes, budget_ / 2, space_);
    return;
  }
  stage.table = std::make_unique<Table>(BuildTable(block, nullptr, pieces_));
  std::vector<const PackedValue*> columns;
  for (const ValueList* values : TableAccess::ValuesOf(*stage.table)) {
    columns.push_back(values->packed().data());
  }
  if (!stage.plan.right_key.empty()) {
    std::vector<const PackedValue*> key;
    for (size_t c : stage.plan.right_key) key.push_back(columns[c]);
    stage.index = std::make_unique<KeyIndex>(key, block.row_count);
  }
  stage.join = std::make_unique<StepJoin>(stage.plan, left, columns,
                                          block.row_count, stage.index.get());
}

RowSource* StagedFold::BuildStages(size_t begin, size_t end, RowSource* rows) {
  for (size_t i = begin; i < end; ++i) {
    BuildStage(*stages_[i], rows);
    rows = stages_[i]->join.get();
  }
  return rows;
}

void StagedFold::SpoolPhase(RowSource* rows, size_t width, size_t end) {
  const size_t buffer =
      std::clamp<uint64_t>(budget_ / 8, size_t{4} << 10, size_t{1} << 20);
  std::unique_ptr<SpillFile> file = space_->Create();
  SpillWriter writer(file.get(), buffer);
  std::vector<std::string_view> row(width);
  for (uint64_t seq = 0; rows->Next(row.data()); ++seq) {
    writer.Write(seq, row.data(), width);
  }
  writer.Flush();
  for (size_t i = 0; i < end; ++i) stages_[i].reset();
  source_ = std::make_unique<SpillReader>(file.get(), 0, writer.offset(), width,
                                          buffer);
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
  size_t begin = 0;
  for (size_t end : phase_begin_) {
    rows = BuildStages(begin, end, rows);
    SpoolPhase(rows, stages_[end - 1]->plan.attributes.size(), end);
    rows = source_.get();
    begin = end;
  }
  rows = BuildStages(begin, stages_.size(), rows);
  started_ = std::make_unique<StartedRows>(rows, attributes_.size());
}

std::string_view StagedFold::name() const {
  return stages_.empty() ? start_name_ : "result";
}

}  // namespace natjoin::internal
