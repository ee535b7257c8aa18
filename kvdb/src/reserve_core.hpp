#pragma once
// The stores' reserve (kvdb/reserve.hpp) as their writers (file_db.cpp) and the waits for room (room.cpp) see it.
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace orvik_kvdb::detail {

/// The reserve's size; 0 when none is kept (no bound on the disk space of the backlog).
std::int64_t reserve_bytes() noexcept;
/// True while a reserve is kept but not held (given back, or not made yet): no change is taken.
bool reserve_missing() noexcept;
/// The reason the reserve is missing (an errno value), 0 when it is not.
int reserve_errno() noexcept;
/// What a file of `bytes` (its value and key together) may take on the disk until it is written.
std::int64_t disk_of(std::size_t bytes) noexcept;
/// How often the reserve was given back so far.
std::uint64_t reserve_given_back() noexcept;
/// After a write that failed for `failure`: gives the reserve back when the failure is for want of space and the
/// reserve is held. True when it freed room (what the file still held: another program may have emptied it, and
/// then nothing is freed, and the give-back is logged as such). Thread: a writer's, outside its locks; blocking I/O.
bool give_back_reserve(std::error_code failure);
/// True while the reserve is held but its file holds less than its size (its allocated blocks): another program
/// emptied it, and the room the stores count on is not there. Thread: any; one fstat, no lock.
bool reserve_short() noexcept;
/// After reserve_short: allocates the file whole again; when the disk has no room for it, the reserve is missing
/// from then on (every change refused) and that is logged. Thread: any, outside the stores' locks; blocking I/O.
void make_reserve_whole();
/// Makes the reserve whole again when another program emptied it, and again when it is missing, at most once a
/// flush period, unless `disk_failing` (a write fails for the disk: its backlog comes first) or the process is
/// ending. Thread: a writer's, outside its locks.
void tend_reserve(bool disk_failing);
/// Warns once when the store directory `dir` is not on the reserve's file system.
void check_reserve_device(const std::filesystem::path& dir);

}  // namespace orvik_kvdb::detail
