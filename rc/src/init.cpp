/*
 * A counting semaphore for coroutines, and the start-up gate built on it. Permits and the queue of
 * waiters share one mutex; added permits go to waiters in order of arrival, and what is left is
 * stored. wait_init puts back the permit it took, so a single permit lets every waiter through in
 * turn.
 */
#include "rc/init.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace velmar {

namespace asio = boost::asio;

Semaphore INITED;

void Semaphore::add_permits(std::uint64_t n) {
  std::vector<std::move_only_function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    // Comparing n with the room left avoids overflow: with room for 3, adding 5 stops at
    // kMaxPermits.
    permits_ = n >= kMaxPermits - permits_ ? kMaxPermits : permits_ + n;
    while (permits_ > 0 && !waiters_.empty()) {
      --permits_;
      ready.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  // Resumed after the mutex is released, so no executor code runs under it.
  for (auto& resume : ready) resume();
}

std::uint64_t Semaphore::available_permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

asio::awaitable<void> Semaphore::acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        auto resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          // Posted, not called, so the coroutine never continues inside add_permits or acquire.
          asio::post(ex, std::move(h));
        };
        if (permits_ > 0) {
          --permits_;
          lock.unlock();
          resume();
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
}

asio::awaitable<void> wait_init() {
  co_await INITED.acquire();
  INITED.add_permits(1);
}

}  // namespace velmar
