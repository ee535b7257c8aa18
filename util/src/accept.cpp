#include "util/accept.hpp"

#include <fcntl.h>

#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace util::accept {

namespace asio = boost::asio;

bool is_shortage(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

bool is_transient(const boost::system::error_code& ec) noexcept {
  return is_shortage(ec) || ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

asio::awaitable<bool> Backoff::after(boost::system::error_code ec) {
  if (!is_transient(ec)) co_return false;
  if (!is_shortage(ec)) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
  pause_ = std::min(pause_ * 2, kMost);
  boost::system::error_code wait_ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  co_return true;
}

void close_on_exec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return l.rlim_cur;
}

}  // namespace util::accept
