#pragma once
// Room on the disk for what the file stores acknowledge. A change is acknowledged before it is written (see
// kvdb/kvdb.hpp), so a disk that fills between the two would take what was promised. The daemon keeps a reserve:
// a file of kReserveBytes beside the stores, whose space holds room for every change acknowledged and not yet
// written; when a write fails for want of space, the reserve is given back and the writes are made in its room.
//   orvik_kvdb::keep_reserve(util::paths::sys("/data/orvikd.reserve"));  // at start, before the stores open
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace orvik_kvdb {

/// The daemon's reserve: room for more than any one value a client can send (10 MiB).
inline constexpr std::int64_t kReserveBytes = std::int64_t{16} << 20;

/// Keeps a reserve of `bytes` in the file `file`, which must be on the stores' file system and outside their
/// directories (it is no store and holds no key; backups, restores and wipes leave it alone), for the process's
/// life:
/// - the file stores acknowledge no more unwritten data than the reserve holds (Backlog::disk: each change
///   counted as its value's bytes, its key's and two blocks of the file system; a removal as none), and a change
///   beyond that waits for room as one beyond the backlog's bound does (a change alone may pass it, as there);
/// - what it holds is what its file holds (its allocated blocks), checked before a change (a look that found it
///   whole stands for 0.1 ms: the look costs more than the change): a file another program emptied or cut is made
///   whole again first, and when the disk has no room for that, the reserve is missing (below);
/// - when a store's write fails for want of space (ENOSPC, EDQUOT), the reserve is given back (the file emptied
///   and synced), whatever its file still holds: held, cut by another program, or missing after a cut that could
///   not be made whole again; the failed writes are made again at once, in that room;
/// - while the stores hold no reserve (given back, or not made), every change is refused, Refusal::Unwritable
///   with the reason ("No space left on device"), and the writers try to make it again each flush period once no
///   write fails for the disk (not within a flush period of a give-back, whose room is the writes'); made again,
///   it is the file at its name (one removed or replaced meanwhile is made anew), and changes are taken again.
/// The file is made when missing (mode 0600); its space is allocated, not written. Logs what it did (Info when
/// made, Error when it cannot be: the stores refuse every change until it is).
/// Returns the failure to make it now, or none.
/// Thread: any; blocking I/O. Call it once, before the stores take changes.
std::error_code keep_reserve(const std::filesystem::path& file, std::int64_t bytes = kReserveBytes);

}  // namespace orvik_kvdb
