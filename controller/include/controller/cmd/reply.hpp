#pragma once
// One-shot reply channels: a single-use slot through which the controller answers one value to the sender of a
// command (a motion id, a kinematics result, a recorded trajectory, ...).
//   auto [tx, rx] = controller::cmd::reply::oneshot<std::uint32_t>();
//   controller:  if (!tx.send(id)) state.set_state(CmdState::faild(CmdError::Kind::ChClose));
//   caller:      std::optional<std::uint32_t> id = rx.recv();   // or co_await reply::recv(rx) (reply_async.hpp)
// Sending never waits; the value is moved into a slot allocated when the channel was made.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "controller/cmd/notify.hpp"

namespace controller::cmd::reply {

namespace detail {
enum : std::uint32_t { kEmpty = 0, kReady = 1, kSenderGone = 2 };
template <class T>
struct Slot {
  std::optional<T> value;
  std::atomic<std::uint32_t> state{kEmpty};
  std::atomic<bool> receiver_alive{true};
  ::controller::cmd::detail::Notifier notifier;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

/// The answering end. Move-only; dropping it without sending lets the receiver see nullopt.
template <class T>
class OneshotSender {
 public:
  /// A sender of no channel: every send fails.
  OneshotSender() noexcept = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  ~OneshotSender() {
    if (slot_ && slot_->state.load(std::memory_order_acquire) == detail::kEmpty) {
      slot_->state.store(detail::kSenderGone, std::memory_order_release);
      slot_->notifier.notify();
    }
  }

  /// Hands `value` to the receiver. False (value dropped) when the receiver is gone or this end was used.
  /// Never waits.
  bool send(T value) {
    if (!slot_ || !slot_->receiver_alive.load(std::memory_order_acquire) ||
        slot_->state.load(std::memory_order_acquire) != detail::kEmpty) {
      return false;
    }
    slot_->value.emplace(std::move(value));
    slot_->state.store(detail::kReady, std::memory_order_release);
    slot_->notifier.notify();
    return true;
  }
  /// False once the receiver is gone.
  bool is_open() const noexcept { return slot_ && slot_->receiver_alive.load(std::memory_order_acquire); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::Slot<T>> s) noexcept : slot_(std::move(s)) {}
  std::shared_ptr<detail::Slot<T>> slot_;
};

/// The waiting end. Move-only; one thread or coroutine at a time.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (slot_) slot_->receiver_alive.store(false, std::memory_order_release);
  }

  /// The value if it has been sent, without waiting; nullopt otherwise (also once taken).
  std::optional<T> try_recv() {
    if (!slot_ || slot_->state.load(std::memory_order_acquire) != detail::kReady || !slot_->value) return std::nullopt;
    std::optional<T> v = std::move(slot_->value);
    slot_->value.reset();
    return v;
  }
  /// True once the value was sent or the sender is gone.
  bool ready() const noexcept { return !slot_ || slot_->state.load(std::memory_order_acquire) != detail::kEmpty; }

  /// Plain thread: waits for the value; nullopt when the sender went away without sending.
  std::optional<T> recv() {
    for (;;) {
      const std::uint32_t mark = slot_->notifier.mark();
      if (ready()) return try_recv();
      slot_->notifier.wait(mark);
    }
  }
  /// As recv, giving up after `timeout` (nullopt).
  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::uint32_t mark = slot_->notifier.mark();
      if (ready()) return try_recv();
      const auto now = std::chrono::steady_clock::now();
      if (now >= end || !slot_->notifier.wait_for(mark, end - now)) {
        if (ready()) return try_recv();
        return std::nullopt;
      }
    }
  }

  /// For controller/cmd/reply_async.hpp.
  ::controller::cmd::detail::Notifier& notifier() noexcept { return slot_->notifier; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::Slot<T>> s) noexcept : slot_(std::move(s)) {}
  std::shared_ptr<detail::Slot<T>> slot_;
};

/// A fresh channel. Allocates once.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::Slot<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace controller::cmd::reply
