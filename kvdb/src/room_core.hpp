#pragma once
// The file stores' backlog, shared by their writers (file_db.cpp) and the coroutines that wait for room in it
// (room.cpp).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace orvik_kvdb::detail {

struct Room {
  std::mutex mutex;  // taken after a writer's own lock, never before
  std::condition_variable cv;  // threads waiting for room
  std::int64_t pending = 0;    // guarded by mutex: the backlog of the stores that are not held
  // Coroutines waiting for room, by ticket: called once (under mutex, so they only post) and removed when the
  // backlog shrinks; a waiter that ends first removes its own.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;  // guarded by mutex
  std::uint64_t next_ticket = 0;                                        // guarded by mutex
  // Guarded by mutex: what the coroutines waiting for room hold (room_for), from their first wait to their end.
  std::int64_t waiting = 0;

  /// Adds to the backlog; wakes every waiter when it shrinks.
  void add(std::int64_t delta);
  void wake_locked();
  /// True when a change of cost `need` fits below `bound`, when nothing is pending, or once the exit's final
  /// write has begun (no change is acknowledged then: waiting is over).
  bool has_room_locked(std::int64_t need, std::int64_t bound) const noexcept;
  /// Where coroutines wait, below the bound where the store's own waits begin: what the threads that run them
  /// add between their wait and their change stays below it.
  static std::int64_t soft_bound() noexcept;
  static std::int64_t hard_bound() noexcept;
  /// Past it the writer writes at once instead of at its period's end: well below soft_bound, so that callers
  /// waiting for room wait for a pass under way, not for the period.
  static std::int64_t urgent_level() noexcept;
};

extern Room& g_room;

}  // namespace orvik_kvdb::detail
