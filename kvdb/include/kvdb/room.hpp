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
#include <utility>
#include <vector>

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
boost::asio::awaitable<Changed> room_for(std::size_t bytes);

/// Suspends the calling coroutine until every change the file stores took before the call (its own, made just
/// before, among them) is on disk: written, renamed in and its directory synced. Completes at once when they
/// are. Callers that answer a change once it is on disk (from the exit's signal on, velmar::cmd::stored) wait
/// here, so that what they answer never depends on the exit's final write.
///
/// Errors: Unwritable when a writer cannot write meanwhile (the change stays queued, and is written once the
/// disk takes it); Busy when the wait is cancelled (nothing is known of the change then). A change that a writer
/// can never write (a name the file system refuses) is waited for no longer: it stays in memory only.
/// Thread: a coroutine on any executor; its thread is never held.
boost::asio::awaitable<Changed> on_disk();

/// The file stores' changes that the calling thread makes while one is noting (FileDb::set and remove, and the
/// record operations on them, that are taken): which stores, and how far in each. Made right before the changes
/// and taken right after them, on the same thread, with no suspension in between; a thread notes in one at a time.
///   orvik_kvdb::Noting noting;
///   db.save_item(key, value);
///   if (auto d = co_await orvik_kvdb::on_disk(noting.take()); !d) co_return refused(d.error());
struct Noted {
  std::vector<std::pair<const void*, std::uint64_t>> writers;  ///< a store's writer, its last change noted
};
class Noting {
 public:
  Noting() noexcept;
  ~Noting();
  Noting(const Noting&) = delete;
  Noting& operator=(const Noting&) = delete;
  /// Stops noting; the changes noted.
  Noted take() noexcept;

 private:
  Noted noted_;
  Noted* outer_ = nullptr;
  bool noting_ = true;
};

/// Suspends the calling coroutine until the changes `noted` are on disk (written, renamed in and their
/// directories synced), waiting for their own stores alone: another store that is slow, or cannot write, plays
/// no part. Completes at once when they are, or when none was noted.
///
/// Errors, as the text of the store that holds the change (Kvdb::explain): when that store cannot write
/// meanwhile (the disk's failure, or its own directory's, which names it; the change stays queued and is
/// written once it can), and "the stores could not write the earlier changes in time: try again later" when
/// the wait is cancelled (nothing is known of the change then). A change that a writer can never write (a name
/// the file system refuses) is waited for no longer: it stays in memory only.
/// Thread: a coroutine on any executor; its thread is never held.
boost::asio::awaitable<std::expected<void, std::string>> on_disk(Noted noted);

/// How many times its value bytes a waiting call counts (see room_for).
inline constexpr std::int64_t kHeldCopies = 3;

namespace detail {
/// For tests: the coroutines waiting in room_for now (a test sees that a call waits for room, not its thread).
std::size_t room_waiters() noexcept;
}  // namespace detail

}  // namespace orvik_kvdb
