// Coroutine waits on the library's notifiers: state cells, one-shot replies.
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "cell.hpp"
#include "controller/cmd/reply_async.hpp"
#include "controller/cmd/state_async.hpp"

namespace controller::cmd {
namespace {

namespace asio = boost::asio;

/// Wakes the coroutine through an eventfd it owns; called under the notifier's list, never after removal.
class FdWaker final : public detail::AsyncWaker {
 public:
  explicit FdWaker(int fd) noexcept : fd_(fd) {}
  void wake() noexcept override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);  // EAGAIN: already signalled enough
  }

 private:
  int fd_;
};

asio::awaitable<bool> sleep_briefly() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

/// True once `n` has been notified since `mark`; false when cancelled.
asio::awaitable<bool> wait_changed(detail::Notifier& n, std::uint32_t mark) {
  if (n.mark() != mark) co_return true;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) co_return co_await sleep_briefly();
  asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, fd);  // closes fd
  FdWaker waker(fd);
  // Every place taken by other waiting coroutines: look again shortly.
  if (!n.add(&waker)) co_return co_await sleep_briefly();
  struct Leave {
    detail::Notifier& n;
    FdWaker* w;
    ~Leave() { n.remove(w); }
  } leave{n, &waker};
  std::uint64_t counter = 0;
  while (n.mark() == mark) {
    auto [ec, bytes] = co_await desc.async_read_some(asio::buffer(&counter, sizeof counter),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace

namespace reply::detail {
boost::asio::awaitable<void> wait_notified(::controller::cmd::detail::Notifier& n, std::uint32_t mark) {
  const bool changed = co_await wait_changed(n, mark);
  if (!changed) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return;
}
}  // namespace reply::detail

namespace state {

boost::asio::awaitable<std::optional<CmdState>> recv(CmdStateReceiver& rx) {
  detail::Cell* cell = rx.cell();
  if (cell == nullptr) co_return std::nullopt;
  for (;;) {
    const std::uint32_t mark = cell->notifier.mark();
    auto [s, version] = cell->read();
    if (version != rx.seen_version()) {
      rx.mark_seen(version);
      co_return s;
    }
    if (!cell->sender_alive.load(std::memory_order_seq_cst)) {
      if (cell->version() != rx.seen_version()) continue;
      co_return std::nullopt;
    }
    const bool changed = co_await wait_changed(cell->notifier, mark);
    if (!changed) co_return std::nullopt;
  }
}

boost::asio::awaitable<std::optional<CmdState>> recv_final(CmdStateReceiver& rx) {
  for (;;) {
    auto s = co_await recv(rx);
    if (!s || s->is_final()) co_return s;
  }
}

}  // namespace state
}  // namespace controller::cmd
