#pragma once
// The writer of records that no caller waits for (the task records, the message list): each change hands over a
// copy of its record, and the writer stores the newest copy of each record through velmar::cmd::stored, one
// write at a time, on the runtime. A copy the store refuses (the stores held for a restore, the disk behind, no
// space) stays with the writer and is written later, never dropped:
//   velmar::cmd::RecordWriter writer(io, "velmar::app::message");
//   writer.save("message", log.ByteSizeLong(), [db, log] { return db->save_messages(log); });
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kvdb/db.hpp"

namespace boost::asio {
class io_context;
}

namespace velmar::cmd {

/// The store write of one copy of a record, made at once (what velmar::cmd::stored calls after its wait for
/// room). It holds what it writes (the copy, the store), and may be called again after a refusal.
using RecordWrite = std::function<orvik_kvdb::db::Written()>;

/// Keeps, per record key, the newest copy not yet taken by the store, and writes them on `io` one at a time
/// (velmar::cmd::stored: a wait for room, then the write). A newer copy replaces the one that waits, refused or
/// not, and is tried at once; a copy being written when a newer one comes is followed by the newer one, so the
/// record the store keeps is always the last one handed over. A refused copy is logged at Warn under `target`
/// ("<key> not saved: <the store's text>; tried again in <n> ms") and tried again after a back-off (kFirstRetry,
/// doubling up to kLastRetry) or as soon as a newer copy comes; once written after refusals, an Info line says
/// so ("<key> saved after <n> refusal(s)"). A value that would not read back is not retried (stored logs it).
///
/// At the process's exit the stores' final write covers what they took; a copy the stores had not taken by then
/// is counted at the end of the exit's steps, printed on standard output in the log's form ("ERROR <target> -
/// <n> record(s) the stores did not take are not written: <keys>").
///
/// Thread: any. The writer's lock is held only to hand over or take a copy, never across a wait or a write, so
/// `save` may be called under the caller's own short lock (the task table's).
class RecordWriter {
 public:
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kLastRetry{10'000};

  RecordWriter(boost::asio::io_context& io, std::string_view target);
  /// Lets go of the records: those held are written on `io` as they would have been (nothing waits for them).
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  /// Hands over the newest copy of record `key` (about `bytes` value bytes; `key` also names it in the log).
  /// With a `delay` the copy is written no sooner than that from now (a record that changes all the time is then
  /// written at that pace, as its last change leaves it, by a `write` that reads it only when it is called);
  /// without, at once. Never waits beyond the writer's short lock.
  void save(std::string key, std::size_t bytes, RecordWrite write, std::chrono::milliseconds delay = {});

  /// For an owner that ends before the runtime does (tests): waits until no write is under way, then makes
  /// the writes still held on the calling thread (the store's own wait for room, at most FileDb::kRoomWait
  /// each); a copy refused then is logged at Error and dropped. Copies handed over later are written as usual.
  /// Thread: not `io`'s; blocks.
  void drain();

  /// The records whose newest copy the store has not taken yet (waiting, refused, or being written).
  std::size_t held() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
/// The exit's step that counts what the writers of the process still hold (registered by the first writer, after
/// the stores' final write): one line per writer holding copies the stores did not take. For tests.
void say_unwritten(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace velmar::cmd
