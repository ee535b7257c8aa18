#pragma once
// The write-behind thread of one file store and its queue (kvdb/kvdb.hpp): FileDb offers each change to its
// writer, which queues it within the backlog's bound of the disk it writes to (disk.hpp), and writes what it
// queued once a flush period, sooner when much waits, at a flush, and at the exit's final write.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "disk.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"
#include "util/root_lock.hpp"

namespace orvik_kvdb {

/// The log target of the stores' writers and their final write.
inline constexpr std::string_view kFileDbTarget = "orvik_kvdb::file_db";

namespace detail {
/// The stores' step of the exit (will_exit::add_exit_step), which the first writer of the process's disk to start
/// registers: that disk's final write (Disk::final_write, final_write.cpp). The steps run in the order they were
/// registered, and the daemon opens its stores before anything else registers one, so it runs first.
void flush_on_exit(std::chrono::milliseconds limit);
}  // namespace detail

/// What a writer says of a change offered to its queue.
struct Offer {
  enum Kind : std::uint8_t { Queued, Exiting, Held, Unwritable, StoreUnwritable, Full } kind = Queued;
  std::int64_t need = 0;  // Full: the cost the change would add to the backlog
  std::int64_t disk = 0;  // Full: what it would add on the disk
  Taken taken_as{};       // Queued: the change as the writer took it
  bool taken() const noexcept { return kind == Queued || kind == Exiting; }
};

/// The write-behind thread of one store and its queue.
class Writer {
 public:
  /// The writer of the directory `dir`, which this process holds (`held`) for as long as the writer lives.
  Writer(detail::Disk& disk, std::filesystem::path dir, util::paths::HeldDirectory held,
         std::chrono::milliseconds period)
      : held_(std::move(held)), disk_(disk), id_(disk.writer_id()), dir_(std::move(dir)), period_(period) {}
  ~Writer() { stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Starts the thread and counts the writer among its disk's (held when the disk's writers are held). Errors:
  /// the thread's start.
  std::error_code start();

  /// What offer() would refuse now whatever the room: held, or unable to write; none when it would take a change.
  std::optional<Refusal> refusal_now();
  /// Offers one change (a value, or none for a removal) to the queue. Thread: any; never waits (the caller waits
  /// for room, outside the store's locks, when the backlog is full). A stopped writer drops the change. Exiting
  /// once the exit's final write has begun: the change may not be written. Read under the same lock as the
  /// queue, so a change taken by the final pass is never refused and a refused one is never acknowledged.
  Offer offer(std::string_view key, const std::optional<Bytes>& value);

  /// Wakes the thread and waits until everything queued before the call is written (FileDb::flush).
  bool flush(std::chrono::milliseconds timeout);
  /// Takes the writer out of its disk's and stops the thread after its last pass.
  void stop();

  /// Refuses changes from now on, until resume().
  void close();
  /// After close(): flushes, then keeps the thread from writing until resume(). Returns once no pass is under
  /// way, so nothing is written after the call. True when everything queued before it was written.
  bool hold(std::chrono::milliseconds timeout);
  /// Undoes one close() and hold().
  void resume();
  /// Held, with everything it took written: its memory may be read again from its directory (FileDb::reload).
  bool held_and_written();

  /// The changes taken and not yet on disk: queued, in the pass under way, waiting for a retry, or kept in memory
  /// only; and of them, those acknowledged. None for a held store (its changes are refused; a restart is under
  /// way).
  struct Pending {
    std::size_t changes = 0;
    std::size_t acknowledged = 0;
  };
  Pending unwritten();
  /// The last pass did not fail.
  bool can_write() const noexcept { return !unwritable_.load(std::memory_order_relaxed); }
  /// The disk it writes to, which it shares with every store opened on it.
  detail::Disk& disk() const noexcept { return disk_; }
  /// The text of this store's own failure (Refusal::StoreUnwritable): its directory and the system's reason.
  std::string own_failure_text() const;

 private:
  // Stops the thread after its last pass; the caller has taken the writer out of its disk's. A held writer
  // writes nothing more: what it queued is dropped.
  void halt();
  void run();
  // What a pass left to write again: its cost and what it may take on the disk.
  struct Left {
    std::int64_t cost = 0;
    std::int64_t disk = 0;
  };
  Left write_pass();
  void can_write(std::error_code failure, bool all_done);
  std::error_code sync_directory();
  void publish_frontier_locked();
  bool failed(const std::string& key, std::string_view what, std::error_code ec);
  void recovered(const std::string& key);
  // What a change may take on the disk until it is written (a long key's file holds its key too); a removal
  // takes none.
  std::int64_t disk_of(std::string_view key, const std::optional<Bytes>& v) const noexcept {
    return v ? disk_.disk_of(key.size() + v->size()) : 0;
  }

  // Let go last, once the thread has ended: no other process writes the directory while this one may.
  util::paths::HeldDirectory held_;
  detail::Disk& disk_;
  const std::uint64_t id_;  // this writer's number among the disk's, in its changes' Taken
  const std::filesystem::path dir_;
  const std::chrono::milliseconds period_;
  std::thread thread_;

  std::mutex mutex_;  // taken before the disk's own
  std::condition_variable cv_;
  // A key's last change (a value, or none for a removal), and whether a change of it since its last write was
  // acknowledged (Unwritten).
  struct Queued {
    std::optional<Bytes> value;
    bool acknowledged = false;
  };
  KeyMap<Queued> queued_;              // guarded by mutex_
  std::size_t queued_unanswered_ = 0;  // guarded by mutex_: the keys of queued_ not acknowledged
  std::int64_t queued_cost_ = 0;       // guarded by mutex_: the cost of queued_
  std::int64_t passing_cost_ = 0;      // guarded by mutex_: of what the thread took and has not written yet
  std::int64_t queued_disk_ = 0;       // guarded by mutex_: what queued_ may take on the disk
  std::int64_t passing_disk_ = 0;      // guarded by mutex_: and what the thread took
  bool urgent_ = false;                // guarded by mutex_: the next pass comes at once
  bool stop_ = false;                  // guarded by mutex_
  int closed_ = 0;                     // guarded by mutex_: hold() calls begun and not yet resumed: refusing
  int holds_ = 0;                      // guarded by mutex_: hold() calls not yet resumed
  bool passing_ = false;               // guarded by mutex_: the thread is writing a batch
  std::uint64_t flush_requested_ = 0;  // guarded by mutex_
  std::uint64_t flush_done_ = 0;       // guarded by mutex_
  bool all_written_ = true;            // guarded by mutex_
  // Written by the writer thread, read by unwritten(): the changes of the pass under way not yet done, and
  // between passes those left for the next (retried or kept in memory only).
  std::atomic<std::size_t> pass_left_{0};
  // Writer thread only: the keys taken by a pass with no acknowledged change (all made since the exit's signal) and
  // not written since (in the pass under way, left for a retry, or kept in memory only); their count, read by
  // unwritten().
  std::unordered_set<std::string> unanswered_left_;
  std::atomic<std::size_t> unanswered_left_n_{0};
  std::uint64_t last_taken_ = 0;  // guarded by mutex_: the number of the last change taken (Disk::take)
  std::uint64_t durable_ = 0;     // guarded by mutex_: every change taken up to this number is on disk

  // Writer thread only:
  DbOpMerger merger_;
  KeyMap<int> failing_;  // key -> errno last logged
  // Keys whose last change failed for good (the file system refuses the name); no flush succeeds until they
  // change again.
  std::unordered_set<std::string> lost_;
  bool dir_unsynced_ = false;  // something changed in the directory since its last successful sync
  int sync_errno_ = 0;         // the error of the directory's last failed sync (logged), or 0
  // The last pass failed: counted among the disk's failing writers (its failure, unwritable_disk_, or its own
  // directory's; halt takes it back). Written by the writer thread (and halt), read by offer.
  std::atomic<bool> unwritable_{false};
  bool unwritable_disk_ = false;
  // Read by offer and the refusals' text: the failure is the store's own directory's (not the disk's), and the
  // system's reason of the last one.
  std::atomic<bool> own_failure_{false};
  std::atomic<int> own_errno_{0};
};

}  // namespace orvik_kvdb
