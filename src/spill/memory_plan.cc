#include "spill/memory_plan.h"

#include <algorithm>

#include "table/value_list.h"

namespace natjoin::internal {

namespace {

constexpr uint64_t kMinBuffer = uint64_t{4} << 10;
constexpr uint64_t kMaxBuffer = uint64_t{1} << 20;
// Below this a chunk holds too few rows for its index to pay.
constexpr uint64_t kMinChunk = uint64_t{64} << 10;
// What a run holds besides its tables and its input, whichever way it
// runs: the output's buffer, and the buffers an input read in pieces is
// echoed and checked through.
constexpr uint64_t kRunBuffers = uint64_t{2} << 20;

uint64_t LessRunBuffers(uint64_t bytes) {
  return bytes > kRunBuffers ? bytes - kRunBuffers : 0;
}

size_t ClampBuffer(uint64_t bytes) {
  return static_cast<size_t>(std::clamp(bytes, kMinBuffer, kMaxBuffer));
}

// Each of `count` buffers that share `together` bytes.
size_t ShareOf(uint64_t together, size_t count) {
  return ClampBuffer(together / std::max<size_t>(count, 1));
}

}  // namespace

size_t SpilledJoinMemory::BufferSize(size_t count) const {
  return ShareOf(buffers, count);
}

size_t SpilledJoinMemory::MergeBufferSize(size_t count) const {
  return ShareOf(merge_buffers, count);
}

MemoryPlan MemoryPlan::ForLimits(uint64_t memory, uint64_t address_space) {
  MemoryPlan plan;
  plan.budget = memory / 2;
  // Half for the tables held, half for the spilled join that runs at a
  // time; of the join's half, half for its chunk, a quarter for a chunk's
  // copy in group order and an eighth for its buffers; the merge, once the
  // chunks are let go, takes the rest of the join's half for its buffers.
  plan.held = plan.budget / 2;
  const uint64_t join = plan.budget / 2;
  plan.spilled_join.chunk = std::max(join / 2, kMinChunk);
  plan.spilled_join.group_copy = join / 4;
  plan.spilled_join.buffers = join / 8;
  // While one join merges, the next one may be writing its partitions.
  plan.spilled_join.merge_buffers = join - plan.spilled_join.buffers;
  plan.spool_buffer = ClampBuffer(plan.budget / 8);
  plan.input_in_memory = plan.budget / 4;
  // A mapped input leaves a quarter of the address space to the run, and
  // at least its buffers: mapped, a run must not fail for want of the room
  // that a smaller limit, reading the input in pieces, would have left.
  plan.mapped_input =
      std::min(address_space / 4 * 3, LessRunBuffers(address_space));
  return plan;
}

MemoryPlan MemoryPlan::ForBudget(uint64_t budget) {
  // A budget beyond half of all addresses is as good as none.
  return ForLimits(budget > UINT64_MAX / 2 ? UINT64_MAX : budget * 2,
                   UINT64_MAX);
}

uint64_t HeldRowsBytes(uint64_t rows, uint64_t width, uint64_t value_bytes) {
  constexpr uint64_t kIndexBytesPerRow = 48;
  return value_bytes + rows * (width * sizeof(PackedValue) + kIndexBytesPerRow);
}

uint64_t GroupOrderCopyBytes(uint64_t rows, uint64_t values,
                             uint64_t value_bytes) {
  return value_bytes + rows * values * sizeof(PackedValue);
}

}  // namespace natjoin::internal
