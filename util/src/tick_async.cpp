#include "util/tick_async.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tick_state.hpp"

namespace util::tick {
namespace {

/// Owns the eventfd the producer writes to; kept alive by the tick while registered.
class EventfdWaker final : public Waker {
 public:
  EventfdWaker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~EventfdWaker() override { ::close(fd_); }
  void wake() noexcept override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);  // EAGAIN: already signalled enough
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct AsyncTick::Impl {
  Impl(Tick t, const boost::asio::any_io_executor& ex) : tick(std::move(t)), desc(ex) {
    const int dup = ::fcntl(waker->fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw std::system_error(errno, std::generic_category(), "dup eventfd");
    desc.assign(dup);
  }
  Tick tick;
  std::shared_ptr<EventfdWaker> waker = std::make_shared<EventfdWaker>();
  boost::asio::posix::stream_descriptor desc;  // a duplicate of the waker's fd, closed with this object
  std::uint64_t counter = 0;
};

AsyncTick::AsyncTick(Tick tick, boost::asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(tick), ex)) {}

AsyncTick::~AsyncTick() = default;

boost::asio::awaitable<std::expected<std::uint64_t, std::error_code>> AsyncTick::wait() {
  Impl& im = *impl_;
  for (;;) {
    if (auto stamp = im.tick.poll(im.waker)) co_return *stamp;
    // A stale wake-up (from a wait that was cancelled) only costs one more poll.
    auto [ec, n] = co_await im.desc.async_read_some(boost::asio::buffer(&im.counter, sizeof im.counter),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(std::error_code(ec));
  }
}

}  // namespace util::tick
