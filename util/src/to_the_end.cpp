#include "util/to_the_end.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util::to_the_end_detail {

namespace asio = boost::asio;

// The caller's wake-up, in its frame: a channel, which (unlike a timer) may be woken on any thread of a caller's
// executor that several threads run while the caller is still on its way to the wait.
struct Join::Waiting {
  explicit Waiting(asio::any_io_executor ex) : caller(ex), wake(std::move(ex), 1) {}
  asio::any_io_executor caller;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

Join::Join(asio::any_io_executor work) : work_(asio::make_strand(std::move(work))) {}

Join::~Join() = default;

asio::awaitable<void> Join::wait() {
  Waiting waiting(co_await asio::this_coro::executor);
  {
    std::lock_guard l(m_);
    if (ended_) co_return;
    waiting_ = &waiting;
  }
  // The frame may go without resuming, with its executor: the work must not reach it any more.
  struct Leave {
    Join& j;
    ~Leave() {
      std::lock_guard l(j.m_);
      j.waiting_ = nullptr;
    }
  } leave{*this};
  // Bound to no slot: whatever cancels the caller, it waits for the work.
  (void)co_await waiting.wake.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
}

void Join::ended() noexcept {
  std::lock_guard l(m_);
  ended_ = true;
  if (waiting_ == nullptr) return;
  // Only a post reaches into the caller's executor from here, and only while the caller waits: its frame goes
  // (without resuming) only with its executor, and clears waiting_ as it goes, before that executor's queue is
  // dropped with this handler unrun. The wake itself is sent there, on the caller's executor.
  Waiting* w = waiting_;
  asio::post(w->caller, [self = shared_from_this(), w] {
    std::lock_guard g(self->m_);
    if (self->waiting_ == w) (void)w->wake.try_send(boost::system::error_code{});
  });
}

void Join::hand_on(asio::cancellation_slot slot, const std::shared_ptr<Join>& self) {
  if (!slot.is_connected()) return;
  slot.assign([self](asio::cancellation_type type) {
    asio::post(self->work_, [self, type] {
      bool ended = false;
      {
        std::lock_guard l(self->m_);
        ended = self->ended_;
      }
      if (!ended) self->cancel_.emit(type);
    });
  });
}

}  // namespace util::to_the_end_detail
