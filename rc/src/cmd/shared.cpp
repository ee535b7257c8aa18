#include "shared.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvdb/room.hpp"
#include "util/log.hpp"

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

namespace velmar::cmd {

Async<void> stored(std::string_view target, std::string key, std::size_t bytes,
                   std::function<orvik_kvdb::db::Written()> write) {
  if (auto room = co_await orvik_kvdb::room_for(bytes); !room) {
    co_return std::unexpected(Error::custom(std::string(orvik_kvdb::display(room.error()))));
  }
  // No suspension from here on: the write follows the wait at once.
  const orvik_kvdb::db::Written w = write();
  if (w) co_return Result<void>{};
  if (w.error().refused) co_return std::unexpected(Error::custom(w.error().display()));
  util::log::warn(target, "{} not stored: {}", key, w.error().display());
  co_return Result<void>{};
}

}  // namespace velmar::cmd
