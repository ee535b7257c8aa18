#include "controller/cmd/notify.hpp"

namespace controller::cmd::detail {
namespace {

void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void Notifier::notify() noexcept {
  bell_.wake();
  // Pairs with the fence after a coroutine registers: either it sees the new count, or we see its waker.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (registered_.load(std::memory_order_seq_cst) != 0) wake_registered();
}

void Notifier::wait(std::uint32_t mark) noexcept { bell_.wait(mark); }

bool Notifier::wait_for(std::uint32_t mark, std::chrono::nanoseconds timeout) noexcept {
  return bell_.wait_for(mark, timeout);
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
