#pragma once
// Waiting on a util::watch::Subscribe from coroutines on an Asio executor. Both waits support cancellation
// (e.g. `changed(sub) || client_gone`): they then fail with operation_aborted and mark nothing seen.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <tuple>

#include "util/watch.hpp"

namespace util::watch {

/// The error of changed() once every Watch copy is gone.
inline std::error_code closed_error() noexcept { return std::make_error_code(std::errc::broken_pipe); }

namespace detail {
struct Access {
  template <class T>
  static auto parts(Subscribe<T>& s) {
    return std::tie(s.core_, s.seen_);
  }
};
boost::asio::awaitable<std::error_code> core_changed(std::shared_ptr<Core> core, std::uint64_t& seen);
/// On success `value` is the current value and `seen` its version; on error neither changes.
boost::asio::awaitable<std::error_code> core_changed_interval(std::shared_ptr<Core> core, std::uint64_t& seen,
                                                              std::shared_ptr<const void>& value,
                                                              std::uint64_t interval_min, std::uint64_t interval_max);
}  // namespace detail

/// Completes when a publication has happened that `sub` has not seen, and marks it seen. Errors:
/// closed_error() when the writer is gone, operation_aborted when cancelled.
template <class T>
boost::asio::awaitable<std::expected<void, std::error_code>> changed(Subscribe<T>& sub) {
  auto [core, seen] = detail::Access::parts(sub);
  if (const std::error_code ec = co_await detail::core_changed(core, seen)) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>{};
}

/// Waits until either a change not yet seen has happened and `interval_min` ms have passed since the call,
/// both holding, or `interval_max` ms have passed (0: no bound); then yields the current value (after the
/// maximum possibly the same value as last time) and marks the publication it was taken from seen, so each
/// publication is yielded once even when another arrived during the minimum. A writer that is gone counts as
/// a change. Intervals too long for a nanosecond clock count as no bound. Error: operation_aborted when
/// cancelled (nothing is marked seen).
template <class T>
boost::asio::awaitable<std::expected<std::shared_ptr<const T>, std::error_code>> changed_interval(
    Subscribe<T>& sub, std::uint64_t interval_min, std::uint64_t interval_max) {
  auto [core, seen] = detail::Access::parts(sub);
  std::shared_ptr<const void> value;
  if (const std::error_code ec =
          co_await detail::core_changed_interval(core, seen, value, interval_min, interval_max)) {
    co_return std::unexpected(ec);
  }
  co_return std::static_pointer_cast<const T>(std::move(value));
}

}  // namespace util::watch
