#include "shared.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmar::cmd::detail {

std::shared_ptr<const controller::status::Status> snapshot(const Velmar& rc) {
  if (auto s = rc.get_status()) return s;
  static const auto empty = std::make_shared<const controller::status::Status>();
  return empty;
}

Result<void> refuse_in_powerdown(const Velmar& rc) {
  if (rc.powerdowns->under_way.load() == 0) return {};
  return std::unexpected(Error::custom(std::string(kPowerdownUnderWay)));
}

std::uint64_t powerdowns_begun(const Velmar& rc) { return rc.powerdowns->begun.load(); }

std::uint32_t motion_stops(const Velmar& rc) { return snapshot(rc)->motion_stops; }

Result<void> refuse_powered_down(const Velmar& rc, std::uint64_t begun) {
  if (rc.powerdowns->begun.load() == begun) return {};
  return std::unexpected(Error::custom(std::string(kPowerdownUnderWay)));
}

Async<void> to_the_end(Async<void> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      ex, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

std::mutex& led_styles_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace velmar::cmd::detail
