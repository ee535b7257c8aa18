#pragma once
// A broadcast channel: every value sent reaches every receiver that exists at that moment. Values are shared
// and immutable: each receiver gets a std::shared_ptr<const T> to the same value. The channel keeps the last
// `capacity` values; a receiver that falls further behind loses the oldest ones, learns how many (Lagged) and
// continues with the oldest value still kept. It is not disconnected.
// Sending takes the channel's lock and may allocate: not for realtime threads. A realtime producer hands its
// values to a forwarding thread through a util::channel, and that thread sends them here.
//   auto [events, unused] = util::broadcast::channel<Event>(32);     // the first receiver may be dropped
//   auto rx = events.subscribe();                                      // sees what is sent from now on
//   forwarder:  if (!events.send(std::move(ev))) util::log::warn(..., "Failed to broadcast event: ...");
//   coroutine:  auto ev = co_await util::broadcast::recv(rx);          // util/broadcast_async.hpp
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace util::broadcast {

enum class SendError : std::uint8_t {
  NoReceivers,  ///< nobody subscribed: the value was dropped, and no later receiver gets it
};

/// "NoReceivers".
constexpr std::string_view display(SendError) noexcept { return "NoReceivers"; }

struct RecvError {
  enum class Kind : std::uint8_t {
    Empty,   ///< nothing new (the channel is open)
    Lagged,  ///< `missed` values were lost; the next receive yields the oldest value still kept
    Closed,  ///< nothing new and every sender is gone
  };
  Kind kind = Kind::Empty;
  std::uint64_t missed = 0;

  static constexpr RecvError empty() noexcept { return {Kind::Empty, 0}; }
  static constexpr RecvError lagged(std::uint64_t missed) noexcept { return {Kind::Lagged, missed}; }
  static constexpr RecvError closed() noexcept { return {Kind::Closed, 0}; }
  bool operator==(const RecvError&) const = default;
};

/// "Empty", "Lagged(<missed>)" or "Closed".
std::string debug(const RecvError& e);

namespace detail {
class Core;
std::shared_ptr<Core> core_new(std::size_t capacity);
void core_add_sender(Core& c) noexcept;
void core_drop_sender(Core& c) noexcept;
std::uint64_t core_subscribe(Core& c) noexcept;  // a new receiver: its position
void core_add_receiver(Core& c) noexcept;
void core_drop_receiver(Core& c) noexcept;
std::size_t core_receivers(const Core& c) noexcept;
std::expected<std::size_t, SendError> core_send(Core& c, std::shared_ptr<const void> value);
std::expected<std::shared_ptr<const void>, RecvError> core_try_recv(Core& c, std::uint64_t& next);
std::expected<std::shared_ptr<const void>, RecvError> core_recv_until(Core& c, std::uint64_t& next,
                                                                      std::chrono::steady_clock::time_point deadline);
struct Access;
}  // namespace detail

template <class T>
class Receiver;

/// The sending side. Copies send into the same channel; receivers see it closed once every copy is gone.
/// Thread: any but realtime.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core> core) noexcept : core_(std::move(core)) { detail::core_add_sender(*core_); }
  Sender(const Sender& o) noexcept : Sender(o.core_) {}
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (core_) detail::core_drop_sender(*core_);
  }

  /// Sends `value` to every current receiver and returns how many there are; NoReceivers (value dropped) when
  /// there is none. Allocates (one shared value).
  std::expected<std::size_t, SendError> send(T value) const { return send_shared(std::make_shared<const T>(std::move(value))); }
  std::expected<std::size_t, SendError> send_shared(std::shared_ptr<const T> value) const {
    return detail::core_send(*core_, std::move(value));
  }

  /// A new receiver that gets every value sent after this call.
  Receiver<T> subscribe() const { return Receiver<T>(core_, detail::core_subscribe(*core_)); }
  std::size_t receiver_count() const noexcept { return detail::core_receivers(*core_); }

 private:
  std::shared_ptr<detail::Core> core_;
};

/// One receiving side with its own position. A copy is an independent receiver at the same position.
/// Thread: one thread or coroutine at a time.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) noexcept : core_(o.core_), next_(o.next_) { detail::core_add_receiver(*core_); }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~Receiver() {
    if (core_) detail::core_drop_receiver(*core_);
  }

  /// The next value, without waiting: Empty, Lagged or Closed otherwise.
  std::expected<std::shared_ptr<const T>, RecvError> try_recv() { return cast(detail::core_try_recv(*core_, next_)); }
  /// Plain thread: waits for the next value until `deadline` (Empty when it passes; time_point::max(): no bound).
  std::expected<std::shared_ptr<const T>, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    return cast(detail::core_recv_until(*core_, next_, deadline));
  }

 private:
  friend class Sender<T>;
  friend struct detail::Access;
  Receiver(std::shared_ptr<detail::Core> core, std::uint64_t next) noexcept : core_(std::move(core)), next_(next) {}
  static std::expected<std::shared_ptr<const T>, RecvError> cast(std::expected<std::shared_ptr<const void>, RecvError> r) {
    if (!r) return std::unexpected(r.error());
    return std::static_pointer_cast<const T>(std::move(*r));
  }
  std::shared_ptr<detail::Core> core_;
  std::uint64_t next_;
};

/// A channel keeping the last `capacity` values (at least 1), its first sender and a first receiver.
/// Allocates the ring here.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  Sender<T> tx(detail::core_new(capacity));
  Receiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace util::broadcast
