// A reserve of memory that lets a process whose memory has run out still say
// so. Where memory is so short that the C++ runtime could not set aside its
// emergency room for exceptions at startup, throwing std::bad_alloc itself
// needs memory that is not there, and the runtime ends the process in
// std::terminate. ReserveMemoryForErrors() sets a block aside and installs a
// new-handler that, at the first allocation that fails, gives the block back
// and throws std::bad_alloc: the exception, and the report of the boundary
// that catches it, then find room.
//
// Process-wide state, for main() only; not thread-safe.

#ifndef NATJOIN_COMMAND_MEMORY_RESERVE_H_
#define NATJOIN_COMMAND_MEMORY_RESERVE_H_

namespace natjoin::internal {

// Sets the reserve aside and installs the new-handler; false, with nothing
// installed, when there is no memory for the reserve.
// REQUIRES: called once, before anything else allocates.
bool ReserveMemoryForErrors();

// Writes "natjoin: out of memory" to standard error without allocating.
void ReportOutOfMemory();

}  // namespace natjoin::internal

#endif  // NATJOIN_COMMAND_MEMORY_RESERVE_H_
