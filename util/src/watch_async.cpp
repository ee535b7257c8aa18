/*
 * Offers the waits for a new version as coroutines. core_changed registers a notification channel
 * and checks the version each time it is signalled. core_changed_interval adds a minimum and an
 * optional maximum time around it, using one timer for both, and then takes the current value.
 */
#include "util/watch_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_notify.hpp"
#include "watch_core.hpp"

namespace util::watch::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;


asio::awaitable<std::error_code> core_changed(std::shared_ptr<Core> core, std::uint64_t& seen) {
  // One channel per wait, so that nothing of Asio outlives the coroutine that waits.
  const util::detail::ArmedNotify notify(co_await asio::this_coro::executor);
  core->add_notifier(notify.get());
  for (;;) {
    // Registered before looking, so a publication in between leaves a notification behind.
    const std::uint64_t v = core->version();
    // Checked before closed, so the last publication is reported before the closed error.
    if (v != seen) {
      seen = v;
      co_return std::error_code{};
    }
    if (core->closed()) co_return closed_error();
    auto [ec] = co_await notify.ch().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::error_code(ec);
  }
}

// A change, a reached maximum and a closed core all end without error and fill value. Other errors
// leave value and seen untouched, so the caller can wait again without losing a publication.
asio::awaitable<std::error_code> core_changed_interval(std::shared_ptr<Core> core, std::uint64_t& seen,
                                                       std::shared_ptr<const void>& value, std::uint64_t interval_min,
                                                       std::uint64_t interval_max) {
  // Both limits count from here, when the coroutine starts to run, not from its creation.
  const auto t0 = Clock::now();
  const auto hard = interval_max == 0 ? Clock::time_point::max() : deadline_after(t0, interval_max);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Marked seen only with the value taken at the end: a publication during the minimum is that value.
  std::uint64_t observed = seen;
  bool changed = true;
  if (hard == Clock::time_point::max()) {
    const std::error_code ec = co_await core_changed(core, observed);
    // A closed core is no failure here: its last value is still delivered after the minimum.
    if (ec && ec != closed_error()) co_return ec;
  } else {
    timer.expires_at(hard);
    // The first to finish cancels the other, and the result comes only when both have ended, so
    // nothing still refers to observed or the timer afterwards. Index 1 means the timer finished
    // first.
    auto r = co_await (core_changed(core, observed) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      if (const auto ec = std::get<0>(std::get<1>(r))) co_return std::error_code(ec);  // cancelled
      changed = false;  // maximum reached
    } else {
      const std::error_code ec = std::get<0>(r);
      if (ec && ec != closed_error()) co_return ec;
    }
  }
  if (changed) {
    // The minimum never reaches past the maximum.
    const auto until = std::min(deadline_after(t0, interval_min), hard);
    if (Clock::now() < until) {
      timer.expires_at(until);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::error_code(ec);
    }
  }
  // Taken in one step, so seen matches the value even if another publication follows at once.
  auto [v, version] = core->borrow_versioned();
  value = std::move(v);
  seen = version;
  co_return std::error_code{};
}

}  // namespace util::watch::detail
