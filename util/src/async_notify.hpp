#pragma once
// The asynchronous side of a Notifier: a one-slot channel that a coroutine waits on. Notifications that
// arrive while nobody waits collapse into one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "notifier.hpp"

namespace util::detail {

class AsyncNotify final : public Notifier {
 public:
  explicit AsyncNotify(const boost::asio::any_io_executor& ex) : ch(ex, 1) {}
  void notify() noexcept override { (void)ch.try_send(boost::system::error_code{}); }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

}  // namespace util::detail
