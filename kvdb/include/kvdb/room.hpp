#pragma once
// Waiting for room in the file stores' backlog from a coroutine (see kvdb/kvdb.hpp, back-pressure): an
// operation that runs on the asynchronous runtime awaits room first, then makes its change at once, so a full
// backlog suspends the call instead of holding a thread that serves other clients.
//   if (auto r = co_await orvik_kvdb::room_for(value.size()); !r) co_return refused(r.error());
//   db.set(key, value);  // no suspension in between
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb {

/// Suspends the calling coroutine until the backlog has room for a change of `bytes` value bytes, below the
/// level at which FileDb::set itself waits (half of it), so that the change made right after the wait is taken
/// without waiting even when the other threads make theirs at the same moment. Completes at once when there is
/// room, and once the exit's final write has begun.
///
/// Memory: a caller holds its value while it waits, in more than one form (the request as it came, decoded,
/// and the copy handed to the store), so a waiting call counts kHeldCopies times `bytes`, from its first wait
/// to its end, in Backlog::waiting, which stays within the backlog's bound at the pace of the finished passes
/// (Backlog::bound while no pass runs slower than measured; never below Backlog::kPaceKeys keys' cost): the
/// values the stores hold unwritten (Backlog::pending, within the bound) and those the waiting calls hold take
/// at most twice the bound. A call that would pass it does not wait: it is refused at once (Busy), unless nothing else
/// waits (a value larger than the whole bound waits alone, as the store takes it once nothing is pending). The
/// count is given back however the wait ends: room, the refusal, or the coroutine's end with its wait
/// cancelled.
///
/// Errors: Busy at once when the waiting calls hold what the bound allows, or after FileDb::kRoomWait without
/// room; Unwritable at once, or as soon as it happens during the wait, while a store's writer cannot write.
/// Early refusals are logged at Warn, target "orvik_kvdb::room", at most once a second ("<n> change(s)
/// refused at once: the changes waiting for room hold <waiting> of the bound of <bound> (the stores' backlog
/// holds <pending>)").
/// Thread: a coroutine on any executor; its thread is never held.
/// The process's disk's: the one every store of the daemon writes to.
boost::asio::awaitable<Changed> room_for(std::size_t bytes);
/// As room_for, in the backlog of the disk `store` writes to (FileDb::disk): for a caller that knows the store it
/// will change.
boost::asio::awaitable<Changed> room_for(const FileDb& store, std::size_t bytes);

/// Suspends the calling coroutine until the change `taken` (what a file store's set or remove gave, the record
/// layer's Written) is on disk, written, renamed in and its directory synced, waiting for its own store alone, on
/// the disk that store writes to (Taken::disk): another store that is slow, or cannot write, plays no part. Completes at once when it is, when its store has
/// closed since (it wrote what it could), or for a change no writer took (Taken{}). Callers that answer a change once
/// it is on disk (from the exit's signal on, velmar::cmd::stored) wait here, so that what they answer never depends
/// on the exit's final write.
///   const orvik_kvdb::Written w = db.save_item(key, value);
///   if (!w) co_return refused(w.error().display());
///   if (auto d = co_await orvik_kvdb::on_disk(*w); !d) co_return refused(d.error());
///
/// Errors, as the text of the store that holds the change (Kvdb::explain): when that store cannot write
/// meanwhile (the disk's failure, or its own directory's, which names it; the change stays queued and is
/// written once it can), and "the stores could not write the earlier changes in time: try again later" when
/// the wait is cancelled (nothing is known of the change then). A change that a writer can never write (a name
/// the file system refuses) is waited for no longer: it stays in memory only.
/// Thread: a coroutine on any executor; its thread is never held.
boost::asio::awaitable<std::expected<void, std::string>> on_disk(Taken taken);

/// How many times its value bytes a waiting call counts (see room_for).
inline constexpr std::int64_t kHeldCopies = 3;

}  // namespace orvik_kvdb
