#pragma once
// The disk the file stores share (kvdb/kvdb.hpp): one object holds what every store's writer counts on, since they
// all write to one disk and end in one exit, and each store is handed it when it opens (FileDb::open; the
// process's one disk unless the caller hands in another):
// - the pace the writers' passes show, and the backlog's bound it gives (Pace);
// - the backlog, the callers waiting for room in it and for their changes to reach the disk;
// - the writers that cannot write and the disk's reason, and the reserve of room on it (Reserve);
// - the open writers, the holds of a restore or wipe, and whether the exit's final write has begun;
// - the threads that sync the writers' files (the crew).
// Its state is its own: the writers, the stores and the waits for room go through its operations.
// The process has one (Disk::process), made on first use and never destroyed: a writer's thread may still reach it
// while the process's static destructors run, and the exit's final write reaches it after them. A disk made
// otherwise (a test's) serves the stores opened on it, which close before it ends; the exit's final write is the
// process's disk's.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb::detail {

class SyncPool;  // file_io.hpp

/// Whether a writer can write: its last pass failed for the disk (every store's failure), for its own directory
/// (its store's alone), or not.
enum class Failing : std::uint8_t { No, Disk, OwnDirectory };

/// The writers' pace, measured from their passes (Backlog): a pass takes about `fixed` whatever its size plus
/// `ps_per_unit` picoseconds per unit it writes. Shared by every store: they share the disk, and the final write
/// writes them one after the other.
class Pace {
 public:
  /// Before any pass is measured: 4 ms per key, so about 75 keys.
  static constexpr std::int64_t kInitialPsPerUnit = 4 * std::int64_t{1'000'000'000} / Backlog::kKeyCost;

  /// The cost per unit the bound follows: the passes' estimate, or the pass under way's when it shows a slower one.
  std::int64_t ps_per_unit() const noexcept;
  std::chrono::nanoseconds fixed() const noexcept;
  /// What one pass writes in Backlog::kBacklogTime at the pace now: a change waits when it would take the backlog
  /// past it.
  std::int64_t bound() const noexcept;
  /// The bound at the pace of the finished passes, without the pass under way, and never below Backlog::kPaceKeys
  /// keys' cost: what the calls waiting for room may hold (room_for), a matter of memory, not of the disk's pace at
  /// this moment.
  std::int64_t memory_bound() const noexcept;

  /// Takes one pass of `cost` units that took `took` into the estimates, `fixed` of it the part that does not grow
  /// with its size (the directory's sync). A slower pass counts at once, a faster one by a quarter of the gap; a
  /// pass below kPaceKeys keys may lower the cost per unit but never raise it.
  void measured(std::int64_t cost, std::chrono::steady_clock::duration took,
                std::chrono::steady_clock::duration fixed) noexcept;
  /// A pass of `cost` units that `writer` began at `began` is still under way: when it has run longer than the
  /// pace promised for it (another program slowing the disk after the fact), the pace it has shown so far counts
  /// at once, until it ends. Thread: the writer's, while it waits for the pass's syncs.
  void under_way(std::uint64_t writer, std::chrono::steady_clock::time_point began, std::int64_t cost);
  /// The pass of `writer` ended: the pace it showed while under way no longer counts.
  void ended(std::uint64_t writer);

  /// For tests: fixes the cost per unit (no fixed part; 0 measures again), or sets it as if measured.
  void fix(std::int64_t ps_per_unit) noexcept;
  void assume(std::int64_t ps_per_unit) noexcept;

 private:
  static std::int64_t bound_at(std::int64_t ps_per_unit, std::int64_t fixed_ns) noexcept;

  std::atomic<std::int64_t> ps_per_unit_{kInitialPsPerUnit};
  std::atomic<std::int64_t> fixed_ns_{0};
  std::atomic<bool> fixed_by_test_{false};
  // The pace of a pass under way that has run longer than the estimates promised for it, while it runs: the cost
  // per unit it has shown so far at least; 0 when none. Set by the writer of that pass (the owner), which takes it
  // back when its pass ends; a slower pass of another writer takes it over.
  std::mutex live_mutex_;
  std::uint64_t live_owner_ = 0;  // guarded by live_mutex_
  std::atomic<std::int64_t> live_ps_{0};
};

/// The reserve of room on the disk for what the stores acknowledge (kvdb/reserve.hpp): a file whose allocated
/// blocks hold room for every change acknowledged and not yet written. Its failures are the disk's reason
/// (`reason`, which it shares with the writers).
class Reserve {
 public:
  explicit Reserve(std::atomic<int>& reason) : reason_(reason) {}
  /// Closes its file (which stays as it is).
  ~Reserve();
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  /// keep_reserve.
  std::error_code keep(const std::filesystem::path& file, std::int64_t bytes);
  /// Keeps none from now on (its file stays as it is).
  void drop() noexcept;

  /// Its size; 0 when none is kept (no bound on the disk space of the backlog).
  std::int64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  /// True while a reserve is kept but not held (given back, or not made yet): no change is taken.
  bool missing() const noexcept;
  /// The room it holds now for the stores: its size while held, else none.
  std::int64_t holds() const noexcept { return missing() ? 0 : bytes(); }
  /// What a file of `bytes` (its value and key together) may take on the disk until it is written: its blocks
  /// (its last one partly used) and one more for the directory's entry and the file system's own records.
  std::int64_t disk_of(std::size_t bytes) const noexcept;
  /// How often it was given back so far.
  std::uint64_t given_back() const noexcept { return given_back_.load(std::memory_order_acquire); }
  /// After a write that failed for `failure`: when the failure is for want of space, the reserve is missing from
  /// then on and whatever its file still holds is given back, held or not (one cut by another program that could
  /// not be made whole again went missing holding the rest; an attempt to make it again may have taken part of its
  /// room). True when it freed room (none when the file holds nothing: another program emptied it, and a reserve
  /// held until then logs that). Thread: a writer's, outside its locks; blocking I/O.
  bool give_back(std::error_code failure);
  /// How long a change's look at the file that found it whole stands for the changes after it (until the writers'
  /// next pass at the latest): a system call costs more than a change in memory, and another program that empties
  /// the file and fills the disk in that time could as well do it between a change's look and its acknowledgement.
  static constexpr std::chrono::microseconds kLookStands{100};
  /// True while the reserve is held but its file holds less than its size (its allocated blocks): another program
  /// emptied it, and the room the stores count on is not there. Looks at the file (one fstat, no lock) unless a
  /// look found it whole within kLookStands. Thread: any.
  bool short_of_room() noexcept;
  /// After short_of_room: allocates the file whole again; when the disk has no room for it, the reserve is missing
  /// from then on (every change refused) and that is logged. Thread: any, outside the stores' locks; blocking I/O.
  void make_whole();
  /// Makes the reserve whole again when another program emptied it (a look of its own, which the next change's
  /// does not skip), and again when it is missing, at most once a flush period, unless `disk_failing` (a write
  /// fails for the disk: its backlog comes first) or the process is ending; made again, it is the file at its
  /// name (one removed or replaced meanwhile is made anew). Thread: a writer's, after its pass, outside its locks.
  void tend(bool disk_failing);
  /// Warns when the store directory `dir` is not on the reserve's file system.
  void check_device(const std::filesystem::path& dir);

 private:
  int allocate_locked(std::int64_t bytes);
  /// Under mutex_: the file open is the one its name gives (not removed, nothing renamed over it).
  bool open_at_its_name_locked() const;
  bool short_now() const noexcept;

  std::atomic<int>& reason_;
  std::mutex mutex_;                    // taken by whoever makes or gives back the file (its I/O), never by a change
  std::filesystem::path file_;          // guarded by mutex_
  int fd_ = -1;                         // guarded by mutex_
  std::atomic<int> watched_{-1};        // fd_, for the checks of its room that take no lock (short_of_room)
  dev_t dev_ = 0;                       // guarded by mutex_: the file system it is on
  std::atomic<std::int64_t> bytes_{0};  // 0: none kept
  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> block_{4096};  // the file system's block
  std::atomic<std::uint64_t> given_back_{0};
  std::atomic<std::int64_t> last_try_ns_{0};  // steady clock of the last attempt to make it again
  std::atomic<std::int64_t> whole_at_ns_{0};  // steady clock of the last look that found it whole
};

/// What the stores' writers still hold unwritten (the exit's final write and its lines): a change is
/// acknowledged when its caller was answered that it is taken: one taken before the exit's signal; from the
/// signal on, callers answer a change once it is on disk (on_disk), so one not written was not answered. A key
/// counts once however often it changed, as acknowledged when any of its changes since its last write was.
struct Unwritten {
  std::size_t changes = 0;
  std::size_t stores = 0;
  std::size_t writing = 0;       // of the changes, those of stores that can write (their last pass did not fail)
  std::size_t acknowledged = 0;  // of the changes, those acknowledged
  std::size_t acknowledged_stores = 0;
};

/// What every file store shares. See the head of this file.
class Disk {
 public:
  /// The process's disk; the first call makes it.
  static Disk& process();

  Disk();
  /// Ends the crew's threads. Every store opened on this disk has closed before.
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // ---- The writers (writer.cpp, final_write.cpp) ----------------------------------------------------------------

  /// A new writer's number, never 0 and never given twice.
  std::uint64_t writer_id() noexcept { return next_writer_.fetch_add(1, std::memory_order_relaxed); }
  /// Counts `writer` among the open writers, all it took written, and gives how many holds of a restore or wipe
  /// are in force: a store opened meanwhile starts held. `before` runs under the same lock first (the writer
  /// takes the holds and starts its thread), and the writer is counted only when it gives none (a thread that
  /// could not start).
  std::error_code add_writer(Writer& writer, const std::function<std::error_code(int holds)>& before);
  /// Takes `writer` out of the open writers (it stops writing after).
  void remove_writer(Writer& writer);
  /// flush_all, stop_all_writers and resume_all_writers for the writers of this disk.
  bool flush_writers(std::chrono::milliseconds timeout);
  bool stop_writers(std::chrono::milliseconds timeout);
  void resume_writers();
  /// What the open writers hold unwritten.
  Unwritten unwritten();
  /// The exit's final write (final_write.cpp): the stores stop acknowledging, callers waiting for room stop
  /// waiting, and what the writers hold is written within `limit` (or longer, up to will_exit::kFinalWriteBound,
  /// while what they acknowledged is still being written); what is left is said in the log.
  void final_write(std::chrono::milliseconds limit);
  /// Set once the exit's final write has begun: a change made from then on is not acknowledged (FileDb::set).
  bool final_write_begun() const noexcept { return exiting_.load(std::memory_order_relaxed); }
  /// While held, no writer begins a pass (tests: kvdb/testing/disk.hpp).
  bool passes_held() const noexcept { return passes_held_.load(std::memory_order_relaxed); }
  void hold_passes(bool held) noexcept { passes_held_.store(held); }

  // ---- The pace (Pace) ---------------------------------------------------------------------------------------

  /// The backlog's bound at the pace now (Pace::bound).
  std::int64_t bound() const noexcept { return pace_.bound(); }
  /// Where coroutines wait for room, below the bound where the store's own waits begin (half of it): what the
  /// threads that run them add between their wait and their change stays below it.
  std::int64_t soft_bound() const noexcept { return pace_.bound() / 2; }
  /// Past it the writer writes at once instead of at its period's end: well below soft_bound, so that callers
  /// waiting for room wait for a pass under way, not for the period.
  std::int64_t urgent_level() const noexcept { return pace_.bound() / 4; }
  /// A writer's pass: under way (Pace::under_way), measured (Pace::measured), ended (Pace::ended).
  void pass_under_way(std::uint64_t writer, std::chrono::steady_clock::time_point began, std::int64_t cost) {
    pace_.under_way(writer, began, cost);
  }
  void pass_measured(std::int64_t cost, std::chrono::steady_clock::duration took,
                     std::chrono::steady_clock::duration fixed) noexcept {
    pace_.measured(cost, took, fixed);
  }
  void pass_ended(std::uint64_t writer) { pace_.ended(writer); }
  /// For tests: Pace::fix, Pace::assume.
  void fix_pace(std::int64_t ps_per_unit) noexcept { pace_.fix(ps_per_unit); }
  void assume_pace(std::int64_t ps_per_unit) noexcept { pace_.assume(ps_per_unit); }

  // ---- The backlog and its waiters ---------------------------------------------------------------------------

  /// A change a writer offers: what it adds to the backlog (`need`) and on the disk (`disk`), for the writer
  /// `writer` whose changes are on disk up to `durable` and of which `all_written` (every change it took is on
  /// disk). Taken when it fits below the bound (or adds nothing): counted, numbered after every change taken
  /// before (the number given), and `pressing` set when the backlog is past urgent_level. Thread: any, under the
  /// writer's own lock (taken before the disk's).
  struct Take {
    bool taken = false;
    bool pressing = false;
    std::uint64_t number = 0;
  };
  Take take(std::uint64_t writer, std::int64_t need, std::int64_t disk, std::uint64_t durable, bool all_written);
  /// Adds to the backlog (its cost, and what it may take on the disk); wakes every waiter when it shrinks.
  void add_backlog(std::int64_t delta, std::int64_t disk);
  /// The backlog's cost now.
  std::int64_t pending();
  /// The backlog's cost as last changed, for a reader that takes no lock (the exit's, will_exit::stay_while).
  const std::atomic<std::int64_t>* pending_seen() const noexcept { return &pending_seen_; }
  /// Sets how far the changes of `writer` are on disk (kAllWritten: all), adding it, and wakes the
  /// coroutines waiting for the disk.
  void publish(std::uint64_t writer, std::uint64_t frontier);
  /// Forgets `writer` (it ends) and wakes the coroutines waiting for the disk.
  void forget(std::uint64_t writer);
  /// Says whether `writer` can write now, with the text its refusals give while it cannot (Failing::No: it can
  /// again), and wakes the callers waiting for the disk; a failure also wakes the callers waiting for room, which
  /// are refused then.
  void failing(std::uint64_t writer, Failing failing, std::string text);
  /// Waits, on the calling thread, until a change of cost `need` that may take `on_disk` on the disk fits below
  /// the bound, or the disk refuses changes; false when `deadline` passes first.
  bool wait_for_room(std::int64_t need, std::int64_t on_disk, std::chrono::steady_clock::time_point deadline);
  /// room_for and on_disk (room.cpp) on this disk.
  boost::asio::awaitable<Changed> room_for(std::size_t bytes);
  boost::asio::awaitable<std::expected<void, std::string>> on_disk(Taken taken);
  /// What backlog() gives for this disk.
  Backlog backlog();
  /// The coroutines waiting in room_for now (tests).
  std::size_t room_waiters();
  /// A writer's frontier when every change it took is on disk.
  static constexpr std::uint64_t kAllWritten = std::numeric_limits<std::uint64_t>::max();

  // ---- Failures and refusals ---------------------------------------------------------------------------------

  // The writers that cannot write now (their last pass failed), and the system's reason (an errno value) of the
  // latest failure of the disk, a writer's or the reserve's, which the refusals name. A failure of the disk (no
  // space, no quota, an I/O error, a file system gone read-only) is every store's: they share it, so all refuse.
  // A failure of one store's own directory (gone, or not ours to write) is that store's alone: it refuses, the
  // others write on.

  /// A writer's pass failed, for the disk (`disk_failure`: every store refuses) or for its own directory.
  void writer_fails(bool disk_failure) noexcept { (disk_failure ? unwritable_ : stuck_).fetch_add(1); }
  /// A writer that failed so writes again, or stops.
  void writer_recovers(bool disk_failure) noexcept { (disk_failure ? unwritable_ : stuck_).fetch_sub(1); }
  /// The disk's reason from now on (an errno value).
  void fails_for(int e) noexcept { reason_.store(e, std::memory_order_relaxed); }
  /// True while a writer cannot write to the disk (its last pass failed for the disk: no space, an I/O error), and
  /// while the stores hold no reserve: no change of any store is taken.
  bool refuses() const noexcept { return unwritable_.load(std::memory_order_relaxed) > 0 || reserve_.missing(); }
  /// True while any writer cannot write, also for a failure of its own directory (which only its own store
  /// refuses for). Not for a missing reserve alone: what was taken before it went is written all the same.
  bool some_writer_stuck() const noexcept {
    return unwritable_.load(std::memory_order_relaxed) > 0 || stuck_.load(std::memory_order_relaxed) > 0;
  }
  /// The refusal's text while the disk refuses (Refusal::Unwritable), naming its reason.
  std::string refusal_text() const;

  // ---- The reserve (Reserve) ---------------------------------------------------------------------------------

  /// keep_reserve on this disk.
  std::error_code keep_reserve(const std::filesystem::path& file, std::int64_t bytes) {
    return reserve_.keep(file, bytes);
  }
  /// Keeps no reserve from now on (its file stays as it is).
  void drop_reserve() noexcept { reserve_.drop(); }
  /// What a file of `bytes` may take on the disk until it is written (Reserve::disk_of).
  std::int64_t disk_of(std::size_t bytes) const noexcept { return reserve_.disk_of(bytes); }
  /// Warns when the store directory `dir` is not on the reserve's file system.
  void check_device(const std::filesystem::path& dir) { reserve_.check_device(dir); }
  /// Before a change: the room it counts on is really there. A reserve another program emptied is made whole
  /// again first, or, when the disk has no room for it, it is missing and the change is refused as every change
  /// is without a reserve. Thread: any, outside the stores' locks.
  void count_on_the_reserve() {
    if (reserve_.short_of_room()) reserve_.make_whole();
  }
  /// How often the reserve was given back so far, and the give-back after a write that failed (Reserve).
  std::uint64_t given_back() const noexcept { return reserve_.given_back(); }
  bool give_back(std::error_code failure) { return reserve_.give_back(failure); }
  /// After a writer's pass (Reserve::tend), while no write fails for the disk.
  void tend_reserve() { reserve_.tend(unwritable_.load(std::memory_order_relaxed) > 0); }

  // ---- The crew ----------------------------------------------------------------------------------------------

  /// The threads that sync the writers' files (and fsdb_exec's): made on first use, never destroyed for the
  /// process's disk (a writer may still sync while the static destructors run). A process forked from this one
  /// makes its own, since the threads stay behind.
  SyncPool& crew();
  /// Ends the crew's threads (the next run starts them again). Call while no store writes.
  void end_crew_threads() noexcept;
  /// In a child just forked: the parent's crew is not this process's (its threads stayed behind).
  void forget_crew() noexcept { crew_.store(nullptr, std::memory_order_release); }

 private:
  /// Under room_.mutex: true when a change of cost `need` fits below `bound` (or nothing is pending) and what it
  /// may take on the disk, `disk`, below `disk_bound` (or nothing is pending there; no bound when it is 0), or
  /// once the exit's final write has begun (no change is acknowledged then: waiting is over).
  bool has_room_locked(std::int64_t need, std::int64_t bound, std::int64_t disk, std::int64_t disk_bound) const noexcept;
  /// The bound of what the backlog may take on the disk: the reserve's size (0: none kept, no bound), and where
  /// coroutines wait for it, half of it.
  std::int64_t disk_bound() const noexcept { return reserve_.bytes(); }
  std::int64_t soft_disk_bound() const noexcept { return reserve_.bytes() / 2; }
  /// Under room_.mutex: publish.
  void publish_locked(std::uint64_t writer, std::uint64_t frontier);
  // room_for's (room.cpp): a waiter's entry in a list of waiters while it waits, and what a call waiting for room
  // holds; whether a call holding `held` may wait (under room_.mutex); the early refusals' log line.
  struct Ticket;
  struct Held;
  bool may_wait_locked(std::int64_t held) const;
  void log_refusal(std::int64_t pending, std::int64_t waiting, std::int64_t bound);
  /// Under room_.mutex: wakes the threads and coroutines waiting for room; the coroutines waiting for the disk.
  void wake_locked();
  void wake_disk_locked();

  Pace pace_;

  // The file stores' backlog (Backlog), and the coroutines that wait for room in it or for their changes to reach
  // the disk.
  struct Room {
    std::mutex mutex;            // taken after a writer's own lock, never before
    std::condition_variable cv;  // threads waiting for room
    std::int64_t pending = 0;    // guarded by mutex: the backlog of the stores that are not held
    // Guarded by mutex: what that backlog may take on the disk, within the reserve's room.
    std::int64_t pending_disk = 0;
    // Coroutines waiting for room, by ticket: called once (under mutex, so they only post) and removed when the
    // backlog shrinks; a waiter that ends first removes its own.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;  // guarded by mutex
    std::uint64_t next_ticket = 0;                                        // guarded by mutex
    // Guarded by mutex: what the coroutines waiting for room hold (room_for), from their first wait to their end.
    std::int64_t waiting = 0;
    // Guarded by mutex: the changes the writers have taken, numbered in the order they were taken (the number of
    // the last one).
    std::uint64_t taken = 0;
    // Guarded by mutex: for every open writer, the number up to which its changes are all on disk (kAllWritten:
    // all), and whether it can write now.
    struct Frontier {
      std::uint64_t writer = 0;
      std::uint64_t frontier = 0;
      Failing failing = Failing::No;
      std::string text;  // the refusal's text while it fails
    };
    std::vector<Frontier> frontiers;
    // Coroutines waiting for their changes to reach the disk (on_disk), woken (under mutex, so they only post)
    // whenever a frontier moves or a writer stops writing, and removed then.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> disk_waiters;  // guarded by mutex
    // The early refusals of room_for, logged at most once a second with their count since the last line.
    std::atomic<std::int64_t> refused{0};
    std::atomic<std::int64_t> refusal_logged_ns{0};  // steady clock of the last line; 0: none yet
  };
  Room room_;

  std::atomic<int> unwritable_{0};
  std::atomic<int> stuck_{0};
  std::atomic<int> reason_{0};

  Reserve reserve_{reason_};

  // The open writers, and the stop_all_writers calls not yet resumed: a store opened meanwhile starts held.
  std::mutex registry_mutex_;
  std::vector<Writer*> writers_;  // guarded by registry_mutex_
  int holds_ = 0;                 // guarded by registry_mutex_

  std::atomic<bool> exiting_{false};
  std::atomic<std::int64_t> pending_seen_{0};  // room_.pending, stored wherever it changes
  std::atomic<bool> passes_held_{false};

  std::atomic<SyncPool*> crew_{nullptr};
  std::atomic<std::uint64_t> next_writer_{1};
};

}  // namespace orvik_kvdb::detail
