#pragma once
// The initialisation gate: a process-wide counting semaphore that start-up opens once both robots are built and
// their persisted settings re-applied. Apps, plugin daemons and the automatic power-on wait for it:
//   co_await velmar::wait_init();                  // returns at once when the gate is open
//   start-up:  velmar::INITED.add_permits(velmar::kInitPermits);
// Waiting suspends the coroutine, never its thread.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace velmar {

/// A counting semaphore whose waiters are coroutines. Thread: any.
class Semaphore {
 public:
  /// The most permits it holds.
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  /// Adds `n` permits (at most up to kMaxPermits) and resumes waiters while permits last.
  void add_permits(std::uint64_t n);
  /// Permits not taken.
  std::uint64_t available_permits() const;
  /// Takes one permit, waiting for it when none is left. The waiter resumes on its own executor.
  boost::asio::awaitable<void> acquire();
  /// Takes one permit when one is left (never ahead of a waiter: a given-back permit goes to a waiter first).
  bool try_acquire();

 private:
  mutable std::mutex mutex_;
  std::uint64_t permits_ = 0;                        // guarded by mutex_
  std::deque<std::move_only_function<void()>> waiters_;  // guarded by mutex_; each resumes one waiter
};

/// The gate; starts closed (no permits).
extern Semaphore INITED;
/// The permits start-up adds to open the gate for good.
inline constexpr std::uint64_t kInitPermits = Semaphore::kMaxPermits;

/// Returns once the gate is open: takes one permit and gives it back at once.
boost::asio::awaitable<void> wait_init();

}  // namespace velmar
