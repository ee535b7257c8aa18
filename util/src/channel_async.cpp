/*
 * Lets a coroutine wait until a channel has room or its receiver is gone, without blocking the
 * thread it runs on. The wait registers an eventfd-backed waker in the channel's wait list, tests
 * the condition and then awaits a read of that descriptor. Without a descriptor or a waiting place
 * it only sleeps a millisecond, so a return without error does not promise room and the caller has
 * to try again.
 */
#include "util/channel_async.hpp"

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

namespace util::channel::detail {
namespace {

namespace asio = boost::asio;

/// Wakes the coroutine through an eventfd it owns; written under the wait list, never after removal.
class FdWaker final : public wake::Waker {
 public:
  explicit FdWaker(int fd) noexcept : fd_(fd) {}
  void wake() noexcept override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);  // EAGAIN: already signalled enough
  }

 private:
  int fd_;
};

asio::awaitable<std::error_code> sleep_briefly() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::error_code(ec);
}

}  // namespace

asio::awaitable<std::error_code> wait_room(Core& core) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) co_return co_await sleep_briefly();
  asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, fd);  // closes fd
  FdWaker waker(fd);
  // Every waiting place taken by other blocked senders: look again shortly.
  if (!core.room_waiters().add(&waker)) co_return co_await sleep_briefly();
  // Declared after desc and waker, so destroyed before them: the waker leaves the list before its
  // descriptor closes.
  struct Leave {
    WaitList& list;
    FdWaker* waker;
    ~Leave() { list.remove(waker); }
  } leave{core.room_waiters(), &waker};
  std::uint64_t counter = 0;
  for (;;) {
    // Tested after registering, so a wake that comes before the read stays in the eventfd counter
    // and completes it.
    if (core.has_room() || core.receiver_gone()) co_return std::error_code{};
    auto [ec, n] = co_await desc.async_read_some(asio::buffer(&counter, sizeof counter),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::error_code(ec);
  }
}

}  // namespace util::channel::detail
