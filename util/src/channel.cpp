#include "util/channel.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace util::channel::detail {

bool WaitList::add(wake::Waker* w) noexcept {
  bool added = false;
  lock_.lock();
  for (auto& slot : slots_) {
    if (slot == nullptr) {
      slot = w;
      added = true;
      break;
    }
  }
  if (added) count_.fetch_add(1, std::memory_order_relaxed);
  leave();
  // The caller checks its condition next; pairs with the fence of whoever changes it before waking.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return added;
}

void WaitList::remove(wake::Waker* w) noexcept {
  lock_.lock();
  for (auto& slot : slots_) {
    if (slot == w) {
      slot = nullptr;
      count_.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
  }
  leave();
}

void WaitList::wake_all() noexcept {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  deferred_.store(true, std::memory_order_relaxed);
  // Pairs with the fence in leave(): a holder that this attempt finds in the list sees deferred_ after it
  // lets go, and wakes in our place.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!lock_.try_lock()) return;
  leave();
}

void WaitList::wake_held() noexcept {
  for (wake::Waker* w : slots_) {
    if (w != nullptr) w->wake();
  }
}

void WaitList::leave() noexcept {
  for (;;) {
    // Still holding the list: run a wake somebody asked for, then let go.
    if (deferred_.exchange(false, std::memory_order_relaxed)) wake_held();
    lock_.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!deferred_.load(std::memory_order_relaxed) || !lock_.try_lock()) return;
  }
}

Core::Core(std::size_t capacity, std::shared_ptr<wake::Doorbell> bell)
    : capacity_(std::max<std::size_t>(capacity, 2)),
      seq_(std::make_unique<std::atomic<std::size_t>[]>(capacity_)),
      filled_(std::make_unique<bool[]>(capacity_)),
      bell_(bell ? std::move(bell) : std::make_shared<wake::Doorbell>()) {
  for (std::size_t i = 0; i < capacity_; ++i) seq_[i].store(i, std::memory_order_relaxed);
}

bool Core::claim(std::size_t& pos) noexcept {
  pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t seq = seq_[index(pos)].load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) return true;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

void Core::publish(std::size_t pos, bool filled) noexcept {
  filled_[index(pos)] = filled;
  seq_[index(pos)].store(pos + 1, std::memory_order_release);
  bell_->wake();
}

bool Core::peek(std::size_t& pos) const noexcept {
  pos = head_.load(std::memory_order_relaxed);
  const std::size_t seq = seq_[index(pos)].load(std::memory_order_acquire);
  return static_cast<std::ptrdiff_t>(seq - (pos + 1)) >= 0;
}

void Core::release(std::size_t pos) noexcept {
  head_.store(pos + 1, std::memory_order_relaxed);
  seq_[index(pos)].store(pos + capacity_, std::memory_order_release);
  // Pairs with the fence after a sender registers in room_waiters_: either it sees this slot free, or we see it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  room_waiters_.wake_all();
}

bool Core::has_room() const noexcept {
  const std::size_t pos = tail_.load(std::memory_order_relaxed);
  const std::size_t seq = seq_[index(pos)].load(std::memory_order_acquire);
  return static_cast<std::ptrdiff_t>(seq - pos) >= 0;
}

std::size_t Core::queued() const noexcept {
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  const std::size_t head = head_.load(std::memory_order_acquire);
  return tail > head ? std::min(tail - head, capacity_) : 0;
}

void Core::drop_sender() noexcept {
  if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) bell_->wake();
}

void Core::drop_receiver() noexcept {
  receiver_gone_.store(true, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  room_waiters_.wake_all();
}

void Core::wait_room() noexcept {
  wake::Doorbell bell;
  if (!room_waiters_.add(&bell)) {
    // Every waiting place is taken (many blocked senders): look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  for (;;) {
    const std::uint32_t mark = bell.mark();
    if (has_room() || receiver_gone()) break;
    bell.wait(mark);
  }
  room_waiters_.remove(&bell);
}

void Core::wait_item() noexcept {
  const std::uint32_t mark = bell_->mark();
  std::size_t pos = 0;
  if (peek(pos) || senders_gone()) return;
  bell_->wait(mark);
}

}  // namespace util::channel::detail
