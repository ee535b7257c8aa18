#pragma once
// Bounded first-in first-out channels for hand-offs with a realtime thread on either side. The items live in
// slots created with the channel; sending moves or copies an item into a free slot, receiving moves it out. The
// realtime side of a hand-off never waits and never allocates:
// - realtime producer, plain consumer (the controller's status snapshots and events): try_send on the realtime
//   thread; the forwarding thread blocks in recv or recv_latest.
//   auto [tx, rx] = util::channel::bounded<Snapshot>(16, Snapshot::sized(config));   // slots sized once
//   cycle:      if (auto r = tx.try_send(snapshot); !r) util::log::info(..., "status ch {}", display(r.error()));
//   forwarder:  Snapshot last = Snapshot::sized(config);
//               while (auto replaced = rx.recv_latest(last)) cell.send(last);
// - plain or asynchronous producers, realtime consumer (commands to the controller): senders wait for room
//   (send here, or co_await util::channel::send from util/channel_async.hpp); the controller takes items with
//   try_recv and sleeps on the channel's doorbell, which it may share with its tick:
//   auto bell = std::make_shared<util::wake::Doorbell>();
//   auto [tx, rx] = util::channel::bounded<Command>(64, bell);
//   for (;;) {
//     const std::uint32_t mark = bell->mark();
//     if (auto cmd = rx.try_recv()) { execute(std::move(*cmd)); continue; }
//     if (auto stamp = tick.poll(bell)) { cycle(*stamp); continue; }
//     bell->wait(mark);
//   }
// Thread rules: any number of threads send (each through its own Sender copy, or one copy at a time); one
// thread at a time receives. The realtime-safe operations are marked "realtime".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/spin_lock.hpp"
#include "util/wake.hpp"

namespace util::channel {

enum class SendError : std::uint8_t {
  Full,          ///< every slot holds an item the receiver has not taken yet
  Disconnected,  ///< the receiver is gone
};
enum class RecvError : std::uint8_t {
  Empty,         ///< nothing queued (senders remain)
  Disconnected,  ///< nothing queued and every sender is gone
};

/// "Full" or "Disconnected".
constexpr std::string_view display(SendError e) noexcept {
  switch (e) {
    case SendError::Full: return "Full";
    case SendError::Disconnected: return "Disconnected";
  }
  return "Unknown";
}
/// "Empty" or "Disconnected".
constexpr std::string_view display(RecvError e) noexcept {
  switch (e) {
    case RecvError::Empty: return "Empty";
    case RecvError::Disconnected: return "Disconnected";
  }
  return "Unknown";
}

namespace detail {

/// Wakers of threads or coroutines waiting for an event (senders waiting for room). Waking never waits: when a
/// registering thread holds the list at that moment, the wake is left to it and it performs it on leaving.
/// Wakers are woken while the list is held, so a waker that has been removed is never touched again.
class WaitList {
 public:
  static constexpr std::size_t kSlots = 16;
  /// Registers `w` until remove(); false when every slot is taken. Thread: not realtime (may spin).
  bool add(wake::Waker* w) noexcept;
  /// Thread: not realtime (may spin).
  void remove(wake::Waker* w) noexcept;
  /// Wakes every registered waker (they stay registered). Thread: any, realtime included; never waits.
  void wake_all() noexcept;
  bool empty() const noexcept { return count_.load(std::memory_order_relaxed) == 0; }

 private:
  void leave() noexcept;
  void wake_held() noexcept;
  SpinLock lock_;
  wake::Waker* slots_[kSlots] = {};
  std::atomic<std::uint32_t> count_{0};
  std::atomic<bool> deferred_{false};
};

/// The untyped part of a channel: slot sequence numbers of a bounded multi-producer ring, handle counts and
/// waiting. The typed part holds the items.
class Core {
 public:
  Core(std::size_t capacity, std::shared_ptr<wake::Doorbell> bell);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t index(std::size_t pos) const noexcept { return pos % capacity_; }

  // Producer side (realtime): claim a free slot, fill it, then publish it (rings the consumer's bell).
  bool claim(std::size_t& pos) noexcept;
  void publish(std::size_t pos, bool filled) noexcept;
  // Consumer side (realtime): the oldest published slot, and its release (wakes senders waiting for room).
  bool peek(std::size_t& pos) const noexcept;
  bool filled(std::size_t pos) const noexcept { return filled_[index(pos)]; }
  void release(std::size_t pos) noexcept;

  bool has_room() const noexcept;
  std::size_t queued() const noexcept;

  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() noexcept;
  void drop_receiver() noexcept;
  bool senders_gone() const noexcept { return senders_.load(std::memory_order_acquire) == 0; }
  bool receiver_gone() const noexcept { return receiver_gone_.load(std::memory_order_acquire); }

  const std::shared_ptr<wake::Doorbell>& bell() const noexcept { return bell_; }
  WaitList& room_waiters() noexcept { return room_waiters_; }

  /// Plain thread: sleeps until a slot is free or the receiver is gone.
  void wait_room() noexcept;
  /// Plain thread (the receiver): sleeps until an item is published or every sender is gone.
  void wait_item() noexcept;

 private:
  const std::size_t capacity_;
  std::unique_ptr<std::atomic<std::size_t>[]> seq_;
  std::unique_ptr<bool[]> filled_;  // written before the slot is published
  std::shared_ptr<wake::Doorbell> bell_;
  WaitList room_waiters_;
  std::atomic<std::size_t> senders_{1};
  std::atomic<bool> receiver_gone_{false};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

template <class T>
struct State {
  State(std::size_t capacity, std::shared_ptr<wake::Doorbell> bell) : core(capacity, std::move(bell)), items(core.capacity()) {}
  State(std::size_t capacity, std::shared_ptr<wake::Doorbell> bell, const T& prototype)
      : core(capacity, std::move(bell)), items(core.capacity(), prototype) {}
  Core core;
  std::vector<T> items;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity, std::shared_ptr<wake::Doorbell> bell = nullptr);
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity, const T& prototype,
                                          std::shared_ptr<wake::Doorbell> bell = nullptr);

/// The sending side. Copies send into the same channel; the receiver sees the channel disconnected once the
/// last copy is gone. A copy is used by one thread at a time.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) noexcept : s_(o.s_) { s_->core.add_sender(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (s_) s_->core.drop_sender();
  }

  /// Moves `value` into a free slot and rings the receiver's bell. Full or Disconnected leave `value` as it was.
  /// Realtime: never waits, never allocates.
  std::expected<void, SendError> try_send(T&& value) noexcept {
    return put([&](T& slot) noexcept { slot = std::move(value); });
  }
  /// Copies `value` into a free slot (copy assignment: a slot whose buffers are large enough is filled without
  /// allocating). Realtime: never waits. Throws only what the copy throws; the slot is then skipped.
  std::expected<void, SendError> try_send(const T& value) noexcept(std::is_nothrow_copy_assignable_v<T>) {
    return put([&](T& slot) noexcept(std::is_nothrow_copy_assignable_v<T>) { slot = value; });
  }

  /// Plain thread: waits for a free slot, then sends. Disconnected (value left as it was) when the receiver is
  /// gone. Not for realtime threads. Coroutines use util::channel::send (util/channel_async.hpp).
  std::expected<void, SendError> send(T&& value) noexcept {
    for (;;) {
      auto r = try_send(std::move(value));
      if (r || r.error() == SendError::Disconnected) return r;
      s_->core.wait_room();
    }
  }

  /// Items queued and not yet taken (a snapshot).
  std::size_t queued() const noexcept { return s_->core.queued(); }
  bool is_disconnected() const noexcept { return s_->core.receiver_gone(); }

  /// For util/channel_async.hpp.
  const std::shared_ptr<detail::State<T>>& state() const noexcept { return s_; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t, std::shared_ptr<wake::Doorbell>);
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t, const T&, std::shared_ptr<wake::Doorbell>);
  explicit Sender(std::shared_ptr<detail::State<T>> s) noexcept : s_(std::move(s)) {}

  template <class Fill>
  std::expected<void, SendError> put(Fill&& fill) {
    detail::Core& core = s_->core;
    if (core.receiver_gone()) return std::unexpected(SendError::Disconnected);
    std::size_t pos = 0;
    if (!core.claim(pos)) return std::unexpected(SendError::Full);
    if constexpr (noexcept(fill(s_->items[0]))) {
      fill(s_->items[core.index(pos)]);
    } else {
      try {
        fill(s_->items[core.index(pos)]);
      } catch (...) {
        core.publish(pos, false);  // the receiver skips the slot
        throw;
      }
    }
    core.publish(pos, true);
    return {};
  }

  std::shared_ptr<detail::State<T>> s_;
};

/// The receiving side; one per channel. Dropping it disconnects the senders and destroys what is still queued.
/// Thread: one thread at a time.
template <class T>
class Receiver {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "items are moved in and out of the slots on realtime threads");

 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    s_->core.drop_receiver();
    while (try_recv()) {
    }
  }

  /// Takes the oldest item. Realtime: never waits, never allocates (beyond what moving T does).
  std::expected<T, RecvError> try_recv() noexcept {
    std::size_t pos = 0;
    for (;;) {
      if (const auto e = take(pos)) return std::unexpected(*e);
      if (!s_->core.filled(pos)) {
        s_->core.release(pos);
        continue;
      }
      T item = std::move(s_->items[s_->core.index(pos)]);
      s_->core.release(pos);
      return item;
    }
  }

  /// Takes the oldest item by swapping it with `out`: the slot keeps `out`'s previous content until a sender
  /// overwrites it, so buffers circulate and a sender that copies into the slot reuses their capacity. Start
  /// `out` as a copy of the channel's prototype. Realtime: never waits, never allocates.
  std::expected<void, RecvError> try_recv_swap(T& out) noexcept {
    static_assert(std::is_nothrow_swappable_v<T>);
    std::size_t pos = 0;
    for (;;) {
      if (const auto e = take(pos)) return std::unexpected(*e);
      const bool filled = s_->core.filled(pos);
      if (filled) {
        using std::swap;
        swap(out, s_->items[s_->core.index(pos)]);
      }
      s_->core.release(pos);
      if (filled) return {};
    }
  }

  /// Plain thread: waits for an item and takes it; Disconnected once nothing is queued and every sender is gone.
  std::expected<T, RecvError> recv() noexcept {
    for (;;) {
      auto r = try_recv();
      if (r || r.error() == RecvError::Disconnected) return r;
      s_->core.wait_item();
    }
  }

  /// Plain thread, for forwarding the newest value: waits for an item, then takes every further item already
  /// queued without waiting, each replacing the previous one in `out` (swapped as in try_recv_swap). Returns
  /// how many items were replaced that way; Disconnected once nothing is queued and every sender is gone.
  std::expected<std::size_t, RecvError> recv_latest(T& out) noexcept {
    for (;;) {
      auto r = try_recv_swap(out);
      if (r) break;
      if (r.error() == RecvError::Disconnected) return std::unexpected(r.error());
      s_->core.wait_item();
    }
    std::size_t replaced = 0;
    while (try_recv_swap(out)) ++replaced;
    return replaced;
  }

  /// The bell senders ring; register it with other sources (e.g. Tick::poll) to wait for all of them at once.
  const std::shared_ptr<wake::Doorbell>& bell() const noexcept { return s_->core.bell(); }
  /// Items queued and not yet taken (a snapshot).
  std::size_t queued() const noexcept { return s_->core.queued(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t, std::shared_ptr<wake::Doorbell>);
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t, const T&, std::shared_ptr<wake::Doorbell>);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) noexcept : s_(std::move(s)) {}

  /// The oldest published slot in `pos`, or why there is none.
  std::optional<RecvError> take(std::size_t& pos) const noexcept {
    if (s_->core.peek(pos)) return std::nullopt;
    if (!s_->core.senders_gone()) return RecvError::Empty;
    // An item published before the last sender left is visible once its departure is.
    if (s_->core.peek(pos)) return std::nullopt;
    return RecvError::Disconnected;
  }

  std::shared_ptr<detail::State<T>> s_;
};

/// A channel of `capacity` slots (at least 2; smaller counts as 2), each holding a default-constructed T. The
/// receiver's bell is `bell`, or a new one. Allocates here and never afterwards.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity, std::shared_ptr<wake::Doorbell> bell) {
  auto s = std::make_shared<detail::State<T>>(capacity, std::move(bell));
  return {Sender<T>(s), Receiver<T>(s)};
}

/// As above, every slot a copy of `prototype` (e.g. a snapshot whose lists are already sized), so that copying
/// a value of the same sizes into a slot allocates nothing.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity, const T& prototype,
                                          std::shared_ptr<wake::Doorbell> bell) {
  auto s = std::make_shared<detail::State<T>>(capacity, std::move(bell), prototype);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace util::channel
