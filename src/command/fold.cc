#include "command/fold.h"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "command/join_list.h"
#include "input/reader.h"
#include "join/group_order.h"
#include "join/pipeline.h"
#include "spill/grace_join.h"
#include "spill/spill_rows.h"
#include "table/table_rows.h"

namespace natjoin::internal {

namespace {

// The memory `block` takes held: its values are views into the text, or,
// when the text is read in pieces, copies.
uint64_t HeldBytesOfBlock(const BlockLayout& block, bool copied) {
  return kHeldTableBytes + HeldRowsBytes(block.row_count, block.attribute_count,
                                         copied ? block.rows_bytes : 0);
}

// The most that the copy of a block in the order of its groups takes, which
// the in-memory join reads a large block whose keys repeat from: every
// value, packed, and its bytes; nothing for a block too small to be copied.
uint64_t BlockCopyBytes(const BlockLayout& block) {
  if (!GroupOrderCopy::MayCopy(block.row_count)) return 0;
  return GroupOrderCopyBytes(block.row_count, block.attribute_count,
                             block.rows_bytes);
}

// The memory `block` takes joined in memory: held, and copied in the order
// of its groups where the join does that.
uint64_t JoinedBytesOfBlock(const BlockLayout& block, bool copied) {
  return HeldBytesOfBlock(block, copied) + BlockCopyBytes(block);
}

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

}  // namespace

uint64_t HeldBytesOfFold(const InputLayout& layout) {
  const BlocksByName blocks(layout.blocks);
  std::vector<bool> counted(blocks.size());
  uint64_t held = 0;
  for (size_t e = 1; e < layout.join_list.size(); ++e) {
    const std::span<const uint32_t> named = blocks.Named(layout.join_list[e]);
    if (named.empty() || counted[blocks.NumberOf(named)]) continue;
    counted[blocks.NumberOf(named)] = true;
    for (uint32_t k : named) {
      held += JoinedBytesOfBlock(layout.blocks[k], /*copied=*/false);
    }
  }
  return held;
}

// A phase of tables held, joined by one pipeline: the id in the pipeline
// of each block held, the tables by id, and the memory they take.
struct Fold::HeldPhase {
  explicit HeldPhase(const std::vector<AttributeRef>& start)
      : pipeline(start) {}

  std::unordered_map<size_t, size_t> ids;
  std::vector<std::unique_ptr<Table>> tables;
  JoinPipeline pipeline;
  uint64_t bytes = 0;
};

// A table too large to hold, joined by way of temporary files: the
// GraceJoin and its right rows.
struct Fold::SpilledJoin {
  StepPlan plan;
  std::unique_ptr<RowSource> right;
  std::unique_ptr<RowSource> join;
};

Fold::Fold(const InputLayout& layout, const MemoryPlan& plan, SpillSpace* space,
           const InputFile* pieces)
    : layout_(layout),
      plan_(plan),
      room_(pieces == nullptr && HeldBytesOfFold(layout) <= plan.budget
                ? plan.budget
                : plan.held),
      space_(space),
      pieces_(pieces),
      source_(std::make_unique<BlockRowSource>(layout.blocks[layout.start],
                                               pieces)),
      rows_(source_.get()),
      attributes_(BlockAttributes(layout.blocks[layout.start])) {}

Fold::~Fold() = default;

void Fold::SpoolHeldPhase() {
  attributes_ = held_->pipeline.attributes();
  const size_t buffer = plan_.spool_buffer;
  std::unique_ptr<SpillFile> file = space_->Create();
  SpillWriter writer(file.get(), buffer);
  SpillSink sink(&writer, attributes_.size());
  held_->pipeline.Run(*rows_, sink);
  writer.Flush();
  held_.reset();
  spilled_.clear();
  source_ = std::make_unique<SpillReader>(file.get(), 0, writer.offset(),
                                          attributes_.size(), buffer);
  spool_ = std::move(file);
  rows_ = source_.get();
}

bool Fold::JoinBlock(size_t k) {
  const BlockLayout& block = layout_.blocks[k];
  const uint64_t bytes = JoinedBytesOfBlock(block, pieces_ != nullptr);
  if (bytes > room_) {
    if (held_ != nullptr) SpoolHeldPhase();
    auto phase = std::make_unique<SpilledJoin>();
    phase->plan = PlanStep(attributes_, BlockAttributes(block));
    phase->right = std::make_unique<BlockRowSource>(block, pieces_);
    const uint64_t right_bytes = HeldBytesOfBlock(block, /*copied=*/true);
    phase->join =
        std::make_unique<GraceJoin>(phase->plan, rows_, phase->right.get(),
                                    right_bytes, plan_.spilled_join, space_);
    attributes_ = phase->plan.attributes;
    rows_ = phase->join.get();
    spilled_.push_back(std::move(phase));
    return false;
  }
  const bool held = held_ != nullptr && held_->ids.contains(k);
  if (held_ == nullptr || (!held && held_->bytes + bytes > room_)) {
    if (held_ != nullptr) SpoolHeldPhase();
    held_ = std::make_unique<HeldPhase>(attributes_);
  }
  const auto [id, added] = held_->ids.try_emplace(k, held_->tables.size());
  if (added) {
    held_->tables.push_back(
        std::make_unique<Table>(BuildTable(block, nullptr, pieces_)));
    held_->bytes += bytes;
  }
  // The pipeline views the attributes in the layout, which outlives the
  // phase's tables.
  return held_->pipeline.AddStep(*held_->tables[id->second], id->second,
                                 BlockAttributes(block));
}

size_t Fold::Width() const {
  return held_ != nullptr ? held_->pipeline.width() : attributes_.size();
}

// The rows of a source whose first row was read ahead.
class Fold::StartedRows final : public RowSource {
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

RowSource* Fold::StartTableRows() {
  // Until a phase is written out, source_ reads the starting table.
  if (spool_ != nullptr || rows_ != source_.get()) return nullptr;
  const auto id = held_->ids.find(layout_.start);
  if (id != held_->ids.end()) {
    table_rows_ = std::make_unique<TableRowSource>(*held_->tables[id->second]);
    return table_rows_.get();
  }
  return rows_;
}

void Fold::Start() {
  joins_ = JoinEntries(
      layout_, [this] { return Width(); },
      [this](size_t block) { return JoinBlock(block); });
  if (held_ == nullptr) {
    started_ = std::make_unique<StartedRows>(rows_, attributes_.size());
    return;
  }
  const size_t width = held_->pipeline.start_width();
  attributes_ = held_->pipeline.attributes();
  // No spilled table waits for the first of the starting table's own rows.
  held_rows_ = StartTableRows();
  if (held_rows_ != nullptr) return;
  started_ = std::make_unique<StartedRows>(rows_, width);
  held_rows_ = started_.get();
}

void Fold::Run(RowSink& sink) {
  if (held_ != nullptr) {
    held_->pipeline.Run(*held_rows_, sink);
    return;
  }
  std::vector<std::string_view> row(attributes_.size());
  while (started_->Next(row.data())) sink.Write(row.data());
}

const JoinPipeline* Fold::held_pipeline() const {
  return held_ != nullptr ? &held_->pipeline : nullptr;
}

std::string_view Fold::name() const {
  return joins_ ? "result" : layout_.blocks[layout_.start].name;
}

}  // namespace natjoin::internal
