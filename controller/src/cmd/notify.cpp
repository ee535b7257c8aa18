#include "controller/cmd/notify.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace controller::cmd::detail {
namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* relative) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void Notifier::notify() noexcept {
  seq_.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with a sleeper's increment before its futex wait: either we see it, or its wait sees the new count.
  if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(seq_);
  if (registered_.load(std::memory_order_seq_cst) != 0) wake_registered();
}

void Notifier::wait(std::uint32_t mark) noexcept {
  while (seq_.load(std::memory_order_seq_cst) == mark) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    futex_wait(seq_, mark, nullptr);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool Notifier::wait_for(std::uint32_t mark, std::chrono::nanoseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + timeout;
  while (seq_.load(std::memory_order_seq_cst) == mark) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    const timespec rel{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    futex_wait(seq_, mark, &rel);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  return true;
}

// The waker list is held with a lock word that only registering and leaving coroutines spin on. The notifying
// side never waits for it: when the list is held, it leaves a request that the holder performs on leaving.
bool Notifier::add(AsyncWaker* w) noexcept {
  while (list_lock_.exchange(true, std::memory_order_acquire)) spin_pause();
  bool added = false;
  for (auto& slot : slots_) {
    if (slot == nullptr) {
      slot = w;
      added = true;
      break;
    }
  }
  if (added) registered_.fetch_add(1, std::memory_order_relaxed);
  leave();
  // The caller looks at its condition next; pairs with the notifier's increment before it looks at registered_.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return added;
}

void Notifier::remove(AsyncWaker* w) noexcept {
  while (list_lock_.exchange(true, std::memory_order_acquire)) spin_pause();
  for (auto& slot : slots_) {
    if (slot == w) {
      slot = nullptr;
      registered_.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
  }
  leave();
}

void Notifier::wake_registered() noexcept {
  deferred_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (list_lock_.exchange(true, std::memory_order_acquire)) return;  // the holder wakes in our place
  leave();
}

void Notifier::leave() noexcept {
  for (;;) {
    if (deferred_.exchange(false, std::memory_order_relaxed)) {
      for (AsyncWaker* w : slots_) {
        if (w != nullptr) w->wake();
      }
    }
    list_lock_.store(false, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!deferred_.load(std::memory_order_relaxed) || list_lock_.exchange(true, std::memory_order_acquire)) return;
  }
}

}  // namespace controller::cmd::detail
