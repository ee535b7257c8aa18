/*
 * Each switch acts on the process-wide disk, so stores opened on a Disk of their own are not
 * affected.
 */
#include "kvdb/testing/disk.hpp"

#include "disk.hpp"

namespace orvik_kvdb::testing {

// The setting outlives the calling test, which must pass 0 before it ends.
void fix_write_cost(std::int64_t ps_per_unit) noexcept { detail::Disk::process().fix_pace(ps_per_unit); }

void assume_write_cost(std::int64_t ps_per_unit) noexcept { detail::Disk::process().assume_pace(ps_per_unit); }

void hold_passes(bool held) noexcept { detail::Disk::process().hold_passes(held); }

// A forked child gets only the calling thread, never the crew's.
void end_sync_threads() noexcept { detail::Disk::process().end_crew_threads(); }

void drop_reserve() noexcept { detail::Disk::process().drop_reserve(); }

std::size_t room_waiters() noexcept { return detail::Disk::process().room_waiters(); }

}  // namespace orvik_kvdb::testing
