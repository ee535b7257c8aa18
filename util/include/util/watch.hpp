#pragma once
// A latest-value cell with change notification. A feeder publishes with Watch::send; each subscription waits
// for changes it has not seen yet. Values are shared and immutable: readers take a std::shared_ptr<const T>
// under a brief read lock; publication takes the write lock only to swap the pointer. Every publication counts
// as a change, also of an equal value (compare first for change-only publication).
// Publication allocates and takes the cell's lock, which readers also take: never from a realtime thread. A
// realtime writer sends its values through a util::channel to a forwarding thread that publishes the newest
// (Receiver::recv_latest, see util/channel.hpp).
//   util::watch::Watch<KinData> cell(KinData{});
//   auto sub = cell.subscribe();
//   auto v = co_await util::watch::changed_interval(sub, 100, 1000);   // util/watch_async.hpp
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace util::watch {

namespace detail {
class Core;
struct SenderGuard {
  std::shared_ptr<Core> core;
  ~SenderGuard();  // the last Watch copy closes the cell
};
std::shared_ptr<Core> core_new(std::shared_ptr<const void> initial);
void core_publish(Core& c, std::shared_ptr<const void> value);
std::shared_ptr<const void> core_borrow(const Core& c);
std::uint64_t core_version(const Core& c) noexcept;
bool core_closed(const Core& c) noexcept;
std::size_t core_registered(const Core& c);
bool core_wait_changed_until(Core& c, std::uint64_t& seen, std::chrono::steady_clock::time_point deadline) noexcept;
std::shared_ptr<const void> core_changed_interval_blocking(Core& c, std::uint64_t& seen, std::uint64_t interval_min,
                                                           std::uint64_t interval_max) noexcept;
struct Access;
}  // namespace detail

template <class T>
class Subscribe;

/// The publishing side. Copies publish into the same cell; the cell counts as closed ("writer gone") once the
/// last copy is destroyed. Thread: any but realtime.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : Watch(std::make_shared<const T>(std::move(initial)), 0) {}

  /// Replaces the value and wakes every subscription.
  void send(T value) { send_shared(std::make_shared<const T>(std::move(value))); }
  void send_shared(std::shared_ptr<const T> value) { detail::core_publish(*core_, std::move(value)); }

  /// The current value.
  std::shared_ptr<const T> borrow() const { return std::static_pointer_cast<const T>(detail::core_borrow(*core_)); }

  /// The asynchronous waits the cell keeps registered: those under way, and those ended by a timer or a
  /// cancellation that it has not dropped yet (at most about as many again). For tests and diagnostics.
  std::size_t registered_waits() const { return detail::core_registered(*core_); }

  /// A new subscription. The current value is published again, so this subscription's first wait completes at
  /// once, and every other subscription of the cell sees one change carrying an unchanged value.
  Subscribe<T> subscribe() {
    Subscribe<T> s(core_, detail::core_version(*core_));
    detail::core_publish(*core_, detail::core_borrow(*core_));
    return s;
  }

 private:
  Watch(std::shared_ptr<const T> initial, int)
      : core_(detail::core_new(std::move(initial))), guard_(std::make_shared<detail::SenderGuard>(core_)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::SenderGuard> guard_;
};

/// One receiving side; it remembers the last version it has seen. A copy is an independent receiver with the
/// same mark. Thread: one thread or coroutine at a time.
template <class T>
class Subscribe {
 public:
  /// The current value; marks nothing seen.
  std::shared_ptr<const T> borrow() const { return std::static_pointer_cast<const T>(detail::core_borrow(*core_)); }
  /// The current value, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    seen_ = detail::core_version(*core_);
    return borrow();
  }
  /// True when a publication has happened that this subscription has not seen.
  bool has_changed() const noexcept { return detail::core_version(*core_) != seen_; }
  /// True once every Watch copy is gone.
  bool closed() const noexcept { return detail::core_closed(*core_); }

  /// Plain thread: blocks until a change not yet seen (marked seen; true), the writer is gone (true), or
  /// `deadline` passes (false).
  bool wait_changed_until(std::chrono::steady_clock::time_point deadline) noexcept {
    return detail::core_wait_changed_until(*core_, seen_, deadline);
  }

  /// Plain-thread form of changed_interval (util/watch_async.hpp): returns when a change has been seen and
  /// `interval_min` ms have passed since the call, or when `interval_max` ms have passed (0: no bound); a
  /// writer that is gone counts as a change. Yields the current value and marks its version seen, so each
  /// publication is yielded once.
  std::shared_ptr<const T> changed_interval_blocking(std::uint64_t interval_min, std::uint64_t interval_max) noexcept {
    return std::static_pointer_cast<const T>(
        detail::core_changed_interval_blocking(*core_, seen_, interval_min, interval_max));
  }

 private:
  friend class Watch<T>;
  friend struct detail::Access;
  Subscribe(std::shared_ptr<detail::Core> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {}
  std::shared_ptr<detail::Core> core_;
  std::uint64_t seen_;
};

}  // namespace util::watch
