#pragma once
// Test switches of the file stores' disk (kvdb/kvdb.hpp), for the tests of the stores and of their callers (never
// for the daemon): the target kvdb_testing.
//   orvik_kvdb::testing::hold_passes(true);   // a disk that takes nothing, and fails nothing either
#include <cstddef>
#include <cstdint>

namespace orvik_kvdb::testing {

/// Fixes the write cost the backlog's bound is computed from (picoseconds per unit, with no fixed part); 0 measures
/// it again.
void fix_write_cost(std::int64_t ps_per_unit) noexcept;
/// Sets the measured write cost (picoseconds per unit, no fixed part) as if the passes so far had measured it;
/// later passes go on measuring.
void assume_write_cost(std::int64_t ps_per_unit) noexcept;
/// While held, no writer begins a pass (one under way ends as usual): a disk that takes nothing, and fails nothing
/// either. Released, the writers pass again within their period.
void hold_passes(bool held) noexcept;
/// For tests that fork a process which writes stores: ends the threads of the process's sync crew (the next pass
/// starts them again), so that the parent forks with no thread of the stores running. Call while no store writes.
void end_sync_threads() noexcept;
/// Keeps no reserve from now on (its file stays as it is); changes are bounded by the backlog alone.
void drop_reserve() noexcept;
/// The coroutines waiting in room_for now (a test sees that a call waits for room, not its thread).
std::size_t room_waiters() noexcept;

}  // namespace orvik_kvdb::testing
