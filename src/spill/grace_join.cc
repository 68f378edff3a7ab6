#include "spill/grace_join.h"

#include <algorithm>
#include <bit>

#include "join/pipeline.h"
#include "table/table_access.h"
#include "table/value_list.h"
#include "util/large_allocator.h"

namespace natjoin::internal {

namespace {

// At most 2^kMaxPartitionBits partitions, so that the buffers of one side,
// one a partition, each stay large enough to write and read in few calls.
constexpr int kMaxPartitionBits = 8;

// A chunk held in fewer bytes stays in the caches while it is joined, and
// is read where its rows lie.
constexpr uint64_t kCachedChunkBytes = uint64_t{1} << 20;

// The right side is split into partitions of about this many bytes held,
// or of the memory of a chunk when that is less, as far as the number of
// partitions allows: a partition's index and values stay near the caches
// while its left rows probe them. Measured on 2 cores (AMD EPYC), a join
// of 2M rows a side with 20 times as many result rows took 0.7 to 1.1
// times as long as with partitions of the memory of a chunk, the least
// under the smallest limits.
constexpr uint64_t kPartitionBytes = uint64_t{2} << 20;

size_t ValueBytes(const std::string_view* row, size_t width) {
  size_t bytes = 0;
  for (size_t i = 0; i < width; ++i) bytes += row[i].size();
  return bytes;
}

// Writes the values a result row takes from the right side, with the
// number of its left row.
class RightValuesSink final : public RowSink {
 public:
  RightValuesSink(const std::vector<size_t>& positions, SpillWriter* out)
      : positions_(positions), out_(out), values_(positions.size()) {}

  void BeginRow(uint64_t number) override { number_ = number; }

  void Write(const std::string_view* row) override {
    for (size_t i = 0; i < positions_.size(); ++i) {
      values_[i] = row[positions_[i]];
    }
    out_->Write(number_, values_.data(), values_.size());
  }

 private:
  const std::vector<size_t>& positions_;
  SpillWriter* out_;
  std::vector<std::string_view> values_;
  uint64_t number_ = 0;
};

}  // namespace

StepPlan PlanStep(const std::vector<AttributeRef>& left,
                  const std::vector<AttributeRef>& right) {
  ResultSchema schema(left);
  const SchemaMerge merge = schema.Merge(right);
  schema.Add(merge, right);
  StepPlan plan;
  plan.left = left;
  plan.right = right;
  plan.left_key = merge.left_key;
  plan.right_key = merge.right_key;
  for (const size_t id : schema.Order()) {
    plan.attributes.push_back(schema.attribute(id));
    if (id < left.size()) {
      plan.sources.push_back({false, static_cast<uint32_t>(id)});
    } else {
      const size_t position = merge.added[id - left.size()].position;
      plan.sources.push_back({true, static_cast<uint32_t>(position)});
    }
  }
  return plan;
}

// One partition: its rows of each side in a file, the right ones cut into
// chunks that each fit the memory of a chunk.
struct GraceJoin::Partition {
  struct Chunk {
    uint64_t begin;
    size_t rows;
  };
  std::unique_ptr<SpillFile> left_file;
  std::unique_ptr<SpillFile> right_file;
  std::unique_ptr<SpillWriter> left;
  std::unique_ptr<SpillWriter> right;
  std::unique_ptr<SpillReader> left_reader;  // while the results are merged
  std::vector<Chunk> chunks;
  uint64_t chunk_bytes = 0;  // HeldRowsBytes() of the last chunk so far
  uint64_t left_end = 0;
  uint64_t right_end = 0;
};

GraceJoin::GraceJoin(const StepPlan& plan, RowSource* left, RowSource* right,
                     uint64_t right_bytes, const SpilledJoinMemory& memory,
                     SpillSpace* space)
    : plan_(plan),
      left_(left),
      right_(right),
      space_(space),
      memory_(memory),
      hash_key_(RandomSipKey()) {
  if (!plan.right_key.empty()) {
    const uint64_t chunk =
        std::clamp<uint64_t>(memory_.chunk, 1, kPartitionBytes);
    const uint64_t wanted = (right_bytes + chunk - 1) / chunk;
    const auto bits = static_cast<int>(std::bit_width(wanted - (wanted > 0)));
    partition_bits_ = std::min(bits, kMaxPartitionBits);
  }
  partitions_.resize(size_t{1} << partition_bits_);
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    if (plan.sources[i].right) right_positions_.push_back(i);
  }
}

GraceJoin::~GraceJoin() = default;

size_t GraceJoin::PartitionOf(const std::string_view* row,
                              const std::vector<size_t>& key) const {
  if (partition_bits_ == 0) return 0;
  uint64_t h = SipHash24(row[key[0]], hash_key_);
  for (size_t k = 1; k < key.size(); ++k) {
    h = HashCombine(h, SipHash24(row[key[k]], hash_key_));
  }
  return static_cast<size_t>(h >> (64 - partition_bits_));
}

void GraceJoin::PartitionRight() {
  const size_t width = plan_.right.size();
  const size_t buffer = memory_.BufferSize(partitions_.size());
  std::vector<std::string_view> row(width);
  while (right_->Next(row.data())) {
    Partition& part = partitions_[PartitionOf(row.data(), plan_.right_key)];
    if (part.right == nullptr) {
      part.right_file = space_->Create();
      part.right = std::make_unique<SpillWriter>(part.right_file.get(), buffer);
    }
    const uint64_t held =
        HeldRowsBytes(1, width, ValueBytes(row.data(), width));
    if (part.chunks.empty() ||
        (part.chunk_bytes + held > memory_.chunk && part.chunk_bytes > 0)) {
      part.chunks.push_back({part.right->offset(), 0});
      part.chunk_bytes = 0;
    }
    part.chunk_bytes += held;
    ++part.chunks.back().rows;
    part.right->Write(0, row.data(), width);
  }
  for (Partition& part : partitions_) {
    if (part.right == nullptr) continue;
    part.right->Flush();
    part.right_end = part.right->offset();
    part.right.reset();
  }
}

void GraceJoin::PartitionLeft(std::string_view* row) {
  const size_t width = plan_.left.size();
  const size_t buffer = memory_.BufferSize(partitions_.size());
  order_ = space_->Create();
  SpillWriter order_writer(order_.get(), buffer);
  uint64_t seq = 0;
  do {
    const size_t p = PartitionOf(row, plan_.left_key);
    order_writer.WriteByte(static_cast<uint8_t>(p));
    Partition& part = partitions_[p];
    // Left rows without right rows to match have no result.
    if (!part.chunks.empty()) {
      if (part.left == nullptr) {
        part.left_file = space_->Create();
        part.left = std::make_unique<SpillWriter>(part.left_file.get(), buffer);
      }
      part.left->Write(seq, row, width);
    }
    ++seq;
  } while (left_->Next(row));
  order_writer.Flush();
  order_end_ = order_writer.offset();
  for (Partition& part : partitions_) {
    if (part.left == nullptr) continue;
    part.left->Flush();
    part.left_end = part.left->offset();
    part.left.reset();
  }
}

// A chunk that outgrows the caches is read from a copy in the order of its
// groups, once its left rows have visited enough of its rows to pay for it,
// when the copy of the values read, with their bytes, fits the memory given
// to it.
size_t GraceJoin::MinCopyRows(size_t rows, size_t bytes) const {
  const bool copies =
      HeldRowsBytes(rows, plan_.right.size(), bytes) >= kCachedChunkBytes &&
      GroupOrderCopyBytes(rows, right_positions_.size(), bytes) <=
          memory_.group_copy;
  return copies ? 0 : rows + 1;
}

void GraceJoin::JoinChunk(Partition& part, Region chunk, size_t chunk_rows,
                          SpillWriter* out) {
  const size_t width = plan_.right.size();
  LargeBuffer bytes(chunk.end - chunk.begin);
  if (part.right_file->Read(chunk.begin, bytes.data(), bytes.size()) <
      bytes.size()) {
    throw SpillError("a temporary file ended early");
  }
  auto arena = std::make_shared<ByteArena>();
  const std::string_view text = arena->Adopt(std::move(bytes));
  std::vector<ColumnData> columns(width);
  for (size_t i = 0; i < width; ++i) {
    columns[i].name = plan_.right[i].name;
    columns[i].type = plan_.right[i].type;
    columns[i].values.ShareArena(arena);
    columns[i].values.Reserve(chunk_rows);
  }
  std::vector<std::string_view> row(width);
  uint64_t seq = 0;
  for (const char* p = text.data(); p < text.data() + text.size();) {
    DecodeRecord(&p, width, &seq, row.data());
    for (size_t i = 0; i < width; ++i) columns[i].values.AppendShared(row[i]);
  }
  Table right;
  TableAccess::SetColumns(&right, std::move(columns));
  JoinPipeline pipeline(plan_.left, MinCopyRows(chunk_rows, text.size()));
  pipeline.AddStep(right, 0, plan_.right);
  SpillReader left(part.left_file.get(), 0, part.left_end, plan_.left.size(),
                   memory_.BufferSize(1));
  RightValuesSink sink(right_positions_, out);
  const uint64_t begin = out->offset();
  pipeline.Run(left, sink);
  if (out->offset() > begin) runs_.push_back({begin, out->offset()});
}

void GraceJoin::JoinPartition(Partition& part, SpillWriter* out) {
  if (part.left_file == nullptr) return;
  for (size_t j = 0; j < part.chunks.size(); ++j) {
    const uint64_t end =
        j + 1 < part.chunks.size() ? part.chunks[j + 1].begin : part.right_end;
    JoinChunk(part, Region{part.chunks[j].begin, end}, part.chunks[j].rows,
              out);
  }
}

void GraceJoin::Prepare() {
  prepared_ = true;
  // The first left row comes before anything is made: in a fold of
  // spilled joins, the join before then writes all it spills first, and a
  // join waiting for its left rows holds no file and no buffer.
  std::vector<std::string_view> row(plan_.left.size());
  if (!left_->Next(row.data())) {
    finished_ = true;
    return;
  }
  PartitionRight();
  PartitionLeft(row.data());
  results_ = space_->Create();
  SpillWriter out(results_.get(), memory_.BufferSize(1));
  {
    // Each chunk takes arrays of about the sizes the one before let go; the
    // merge then reads through the memory the chunks took.
    const LargeMemoryReuse reuse(memory_.chunk + memory_.group_copy);
    for (Partition& part : partitions_) {
      first_run_.push_back(runs_.size());
      JoinPartition(part, &out);
      part.right_file.reset();
      part.chunks = {};
    }
  }
  first_run_.push_back(runs_.size());
  out.Flush();
  StartMerge();
}

void GraceJoin::StartMerge() {
  const size_t left_readers = static_cast<size_t>(
      std::count_if(partitions_.begin(), partitions_.end(),
                    [](const Partition& p) { return p.left_file != nullptr; }));
  const size_t buffer =
      memory_.MergeBufferSize(runs_.size() + left_readers + 1);
  for (const Region& run : runs_) {
    readers_.push_back(std::make_unique<SpillReader>(
        results_.get(), run.begin, run.end, right_positions_.size(), buffer));
  }
  for (Partition& part : partitions_) {
    if (part.left_file == nullptr) continue;
    part.left_reader = std::make_unique<SpillReader>(
        part.left_file.get(), 0, part.left_end, plan_.left.size(), buffer);
  }
  order_reader_ =
      std::make_unique<SpillByteReader>(order_.get(), order_end_, buffer);
  left_row_.resize(plan_.left.size());
  right_row_.resize(right_positions_.size());
}

void GraceJoin::Finish() {
  finished_ = true;
  readers_.clear();
  partitions_.clear();
  order_reader_.reset();
  order_.reset();
  results_.reset();
}

void GraceJoin::MergeRow(std::string_view* values) const {
  size_t right = 0;
  for (size_t i = 0; i < plan_.sources.size(); ++i) {
    const StepPlan::Source s = plan_.sources[i];
    values[i] = s.right ? right_row_[right++] : left_row_[s.column];
  }
}

bool GraceJoin::Next(std::string_view* values) {
  if (!prepared_) Prepare();
  if (finished_) return false;
  for (;;) {
    // The views of the row given last are no longer used: a reader read to
    // its end lets go of its buffer, which may hold a long row.
    for (; run_ < run_end_; ++run_) {
      SpillReader& reader = *readers_[run_];
      if (reader.AtEnd()) {
        reader.LetGo();
        continue;
      }
      if (reader.PeekSeq() == seq_) {
        reader.Next(right_row_.data());
        MergeRow(values);
        return true;
      }
    }
    uint8_t partition;
    if (!order_reader_->Next(&partition)) {
      Finish();
      return false;
    }
    seq_ = order_reader_->position() - 1;
    // The left row merged last is no longer used. Its reader, unless it
    // gives the next one too, lets go of it: a long row is then held by one
    // reader, not by one a partition.
    SpillReader* left = partitions_[partition].left_reader.get();
    if (merged_left_ != nullptr && merged_left_ != left) merged_left_->LetGo();
    merged_left_ = left;
    // A left row whose partition has no right rows has no result, and
    // was not spilled.
    if (left == nullptr) continue;
    left->Next(left_row_.data());
    run_ = first_run_[partition];
    run_end_ = first_run_[partition + 1];
  }
}

}  // namespace natjoin::internal
