// MemoryPlan shares out the memory a run may take: what the tables held in
// memory may take, what one join spilled to temporary files may hold at a
// time (its chunks, the copy of a chunk in group order, its spill buffers),
// how much of an input is read into memory before it goes to a temporary
// file, and how large an input may be mapped. Every share of the run's
// memory is decided here, once, from the limits; the parts of a run receive
// byte amounts and compute no fraction of their own. The estimates of what
// holding rows takes live here too, so that every decision counts alike.
//
// A MemoryPlan is a plain value; tests build one with small amounts to run
// the spill paths at many partitions and chunks. Thread-compatible.

#ifndef NATJOIN_SPILL_MEMORY_PLAN_H_
#define NATJOIN_SPILL_MEMORY_PLAN_H_

#include <cstddef>
#include <cstdint>

namespace natjoin::internal {

// What one join by way of temporary files may hold at a time.
struct SpilledJoinMemory {
  // A chunk of the right side, loaded and indexed (as HeldRowsBytes()
  // counts it); a partition larger than this is cut into chunks.
  uint64_t chunk = 0;
  // A chunk's copy in the order of its groups, with the chunk's bytes.
  uint64_t group_copy = 0;
  // The spill buffers open at once, together.
  uint64_t buffers = 0;
  // The buffers of the merge, which runs once the chunks are let go,
  // together: the memory of the chunk and of its copy besides `buffers`.
  uint64_t merge_buffers = 0;

  // The size of each of `count` spill buffers open at once: together about
  // `buffers`, each between 4 KiB and 1 MiB.
  size_t BufferSize(size_t count) const;
  // The same for the `count` buffers of the merge, together about
  // `merge_buffers`.
  size_t MergeBufferSize(size_t count) const;
};

struct MemoryPlan {
  // The plan for a process that may take `memory` bytes in all and use
  // `address_space` bytes more of its address space (UINT64_MAX for no
  // limit): half of the memory for the tables, since tables grow by
  // doubling and indexes by rebuilding, and a run holds buffers besides.
  static MemoryPlan ForLimits(uint64_t memory, uint64_t address_space);

  // The plan whose tables may take `budget` bytes, with no limit on the
  // address space.
  static MemoryPlan ForBudget(uint64_t budget);

  // Every table a run joins, held and indexed at once: the run is joined
  // in memory when they fit.
  uint64_t budget = 0;
  // The tables of one phase of a fold in phases, held together.
  uint64_t held = 0;
  // Each join by way of temporary files, one running at a time.
  SpilledJoinMemory spilled_join;
  // The buffer through which a phase's result is written to a spill file.
  size_t spool_buffer = 0;
  // The bytes of an input that cannot be mapped read into memory; beyond
  // them, the input is copied to a temporary file.
  uint64_t input_in_memory = 0;
  // The largest input mapped; a larger one is read in pieces.
  uint64_t mapped_input = 0;
};

// What holding a table takes beside its rows, about: the table, its index
// and its step of a pipeline, measured on tables of one row.
constexpr uint64_t kHeldTableBytes = 1024;

// The memory `rows` rows of `width` values, `value_bytes` in all, take held
// and indexed: the packed values, and the index's slots, groups and row
// lists.
uint64_t HeldRowsBytes(uint64_t rows, uint64_t width, uint64_t value_bytes);

// The memory the copy of `rows` rows in the order of their groups takes:
// `values` packed values a row and `value_bytes` bytes of values.
uint64_t GroupOrderCopyBytes(uint64_t rows, uint64_t values,
                             uint64_t value_bytes);

}  // namespace natjoin::internal

#endif  // NATJOIN_SPILL_MEMORY_PLAN_H_
