#pragma once
// The file stores' backlog, shared by their writers (file_db.cpp) and the coroutines that wait for room in it or
// for their changes to reach the disk (room.cpp).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvik_kvdb::detail {

/// Whether a writer can write: its last pass failed for the disk (every store's failure), for its own directory
/// (its store's alone), or not.
enum class Failing : std::uint8_t { No, Disk, OwnDirectory };

struct Room {
  std::mutex mutex;  // taken after a writer's own lock, never before
  std::condition_variable cv;  // threads waiting for room
  std::int64_t pending = 0;    // guarded by mutex: the backlog of the stores that are not held
  // Guarded by mutex: what that backlog may take on the disk, within the reserve's room (kvdb/reserve.hpp).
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
  /// A writer's frontier when every change it took is on disk.
  static constexpr std::uint64_t kAllWritten = std::numeric_limits<std::uint64_t>::max();
  // Guarded by mutex: for every writer, the number up to which its changes are all on disk (kAllWritten: all),
  // and whether it can write now.
  struct Frontier {
    const void* writer = nullptr;
    std::uint64_t frontier = 0;
    Failing failing = Failing::No;
    std::string text;  // the refusal's text while it fails
  };
  std::vector<Frontier> frontiers;
  // Coroutines waiting for their changes to reach the disk (on_disk), woken (under mutex, so they only post)
  // whenever a frontier moves or a writer stops writing, and removed then.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> disk_waiters;  // guarded by mutex

  /// Adds to the backlog (its cost, and what it may take on the disk); wakes every waiter when it shrinks.
  void add(std::int64_t delta, std::int64_t disk);
  void wake_locked();
  /// True when a change of cost `need` fits below `bound` (or nothing is pending) and what it may take on the
  /// disk, `disk`, below `disk_bound` (or nothing is pending there; no bound when it is 0), or once the exit's
  /// final write has begun (no change is acknowledged then: waiting is over).
  bool has_room_locked(std::int64_t need, std::int64_t bound, std::int64_t disk, std::int64_t disk_bound) const noexcept;
  /// Where coroutines wait, below the bound where the store's own waits begin: what the threads that run them
  /// add between their wait and their change stays below it.
  static std::int64_t soft_bound() noexcept;
  static std::int64_t hard_bound() noexcept;
  /// The bound of what the backlog may take on the disk: the reserve's size (0: none kept, no bound), and where
  /// coroutines wait for it, half of it.
  static std::int64_t disk_bound() noexcept;
  static std::int64_t soft_disk_bound() noexcept;
  /// The bound at the pace the finished passes measured, without the pass under way, and never below
  /// Backlog::kPaceKeys keys' cost: what the calls waiting for room may hold (room_for), a matter of memory, not
  /// of the disk's pace at this moment.
  static std::int64_t memory_bound() noexcept;
  /// Past it the writer writes at once instead of at its period's end: well below soft_bound, so that callers
  /// waiting for room wait for a pass under way, not for the period.
  static std::int64_t urgent_level() noexcept;
  /// True while a writer cannot write to the disk (its last pass failed for the disk: no space, an I/O error), and
  /// while the stores hold no reserve (kvdb/reserve.hpp): no change of any store is taken.
  static bool unwritable() noexcept;
  /// True while any writer cannot write, also for a failure of its own directory (which only its own store
  /// refuses for): a wait for the disk (on_disk) would not end.
  static bool some_writer_stuck() noexcept;

  /// Sets the frontier of `writer` (adding it) and wakes the coroutines waiting for the disk.
  void publish_locked(const void* writer, std::uint64_t frontier);
  /// Removes the frontier of `writer` (a writer that ends) and wakes the coroutines waiting for the disk.
  void forget_locked(const void* writer);
  /// Says whether `writer` can write now, with the text its refusals give while it cannot, and wakes the
  /// coroutines waiting for the disk.
  void failing_locked(const void* writer, Failing failing, std::string text);
  /// The lowest frontier: every change numbered up to it is on disk.
  std::uint64_t frontier_locked() const noexcept;
  void wake_disk_locked();
};

extern Room& g_room;

/// The file stores' changes a thread made while it noted them (orvik_kvdb::Noted): each writer with the number of
/// its last change the thread made. Writers call it with their change's number as they take it.
void note_taken(const void* writer, std::uint64_t number) noexcept;

}  // namespace orvik_kvdb::detail
