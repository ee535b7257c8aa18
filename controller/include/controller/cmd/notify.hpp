#pragma once
// A change counter that one writer bumps and any number of waiters watch: plain threads sleep on its doorbell
// (util/wake.hpp), coroutines register a waker (controller/cmd/state_async.hpp, reply_async.hpp). Notifying never
// waits and never allocates, so the controller thread may notify inside its cycle.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/wake.hpp"

namespace controller::cmd::detail {

/// Wakes one waiting coroutine. wake() runs on the notifying thread: it must not block, allocate or throw.
class AsyncWaker {
 public:
  virtual ~AsyncWaker() = default;
  virtual void wake() noexcept = 0;
};

class Notifier {
 public:
  /// Registered coroutine waiters at one time; further ones poll (see add).
  static constexpr std::size_t kAsyncSlots = 8;

  /// Call after changing what the waiters look at. Wakes sleeping threads (one system call when any sleeps)
  /// and registered wakers. Thread: any; never waits, never allocates.
  void notify() noexcept;

  /// The counter, to pass to wait(). Read it before looking at the watched data.
  std::uint32_t mark() const noexcept { return bell_.mark(); }
  /// Plain thread: sleeps until notify() has run since `mark` was read.
  void wait(std::uint32_t mark) noexcept;
  /// As wait(); false when `timeout` passes first.
  bool wait_for(std::uint32_t mark, std::chrono::nanoseconds timeout) noexcept;

  /// Registers a coroutine's waker until remove(); false when every slot is taken (the caller then looks again
  /// after a short sleep). Thread: not the notifying thread's cycle (may spin briefly).
  bool add(AsyncWaker* w) noexcept;
  void remove(AsyncWaker* w) noexcept;

 private:
  void wake_registered() noexcept;
  void leave() noexcept;
  util::wake::Doorbell bell_;
  std::atomic<bool> list_lock_{false};
  std::atomic<bool> deferred_{false};
  std::atomic<std::uint32_t> registered_{0};
  AsyncWaker* slots_[kAsyncSlots] = {};
};

}  // namespace controller::cmd::detail
