#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"
#include "tick_state.hpp"
#include "util/sys.hpp"
#include "util/tick.hpp"
#include "util/tick_async.hpp"

namespace util::tick::detail {
struct Access {
  static TickState& state(Tick& t) { return *t.s_; }
};
}  // namespace util::tick::detail

namespace file_tick_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::tick::Tick;
using util::tick::TickError;

struct CountingWaker final : util::tick::Waker {
  void wake() noexcept override { ++woken; }
  std::atomic<int> woken{0};
};

TEST(Tick, PulsesCollapseAndOutdatedOnesAreRefused) {
  Tick producer;
  Tick consumer = producer;  // copies share the state
  auto waker = std::make_shared<CountingWaker>();
  EXPECT_FALSE(consumer.poll(waker));  // nothing yet; waker registered

  EXPECT_TRUE(producer.tick(10));
  EXPECT_EQ(waker->woken, 1);
  // Three pulses before the consumer polls again: no waker for the last two.
  EXPECT_EQ(producer.tick(20).error(), TickError::NoWaker);
  EXPECT_EQ(producer.tick(30).error(), TickError::NoWaker);
  EXPECT_EQ(consumer.poll(waker), 30u);
  EXPECT_EQ(consumer.consumed(), 30u);
  EXPECT_FALSE(consumer.poll(waker));  // the following poll is pending

  // Equal to the last one taken: refused, consumer not woken, waker kept for the next pulse.
  EXPECT_EQ(producer.tick(30).error(), TickError::Outdated);
  EXPECT_EQ(waker->woken, 1);
  EXPECT_TRUE(producer.tick(31));
  EXPECT_EQ(waker->woken, 2);
  EXPECT_EQ(consumer.poll(waker), 31u);
}

TEST(Tick, PrimingMakesTheFirstWaitCompleteAndRefusesEarlierStamps) {
  Tick t;
  EXPECT_EQ(t.tick(9'000'000).error(), TickError::NoWaker);  // no consumer yet
  EXPECT_EQ(t.wait_for(0ns), 9'000'000u);
  EXPECT_EQ(t.tick(5'000'000).error(), TickError::Outdated);
  EXPECT_FALSE(t.wait_for(20ms));
  EXPECT_EQ(util::tick::display(TickError::Outdated), "Outdated");
  EXPECT_EQ(util::tick::display(TickError::NoWaker), "No Waker");
}

TEST(Tick, PlainThreadWaitIsWokenByThePulse) {
  Tick t;
  std::atomic<bool> waiting{false};
  std::thread consumer([&] {
    waiting = true;
    EXPECT_EQ(t.wait(), 77u);
  });
  while (!waiting) std::this_thread::yield();
  // Keep pulsing (later stamps) until the consumer has taken one; the first may find no waker yet.
  for (std::uint64_t stamp = 77; t.consumed() == 0; stamp = 77) {
    (void)t.tick(stamp);
    std::this_thread::sleep_for(1ms);
  }
  consumer.join();
}

TEST(Tick, ProducerNeverWaitsForAConsumerThatHoldsTheWakerCell) {
  Tick t;
  auto waker = std::make_shared<CountingWaker>();
  EXPECT_FALSE(t.poll(waker));
  auto& cell = util::tick::detail::Access::state(t).lock;
  // The consumer is in the middle of registering (it holds the cell, say preempted by the bus thread): the
  // pulse neither waits nor wakes, and counts as delivered because the consumer reads latest afterwards.
  cell.lock();
  EXPECT_TRUE(t.tick(5));
  EXPECT_EQ(waker->woken, 0);
  cell.unlock();
  EXPECT_EQ(t.poll(waker), 5u);
  // With the cell free again, the next pulse wakes the waker registered by that poll.
  EXPECT_TRUE(t.tick(6));
  EXPECT_EQ(waker->woken, 1);
}

TEST(Tick, ProducerAndConsumerNeitherAllocateNorWait) {
  util::sys::log_usage();  // the monitor exists before any realtime thread
  Tick t;
  const std::shared_ptr<util::tick::Waker> waker = std::make_shared<CountingWaker>();
  const std::shared_ptr<util::tick::Waker> bell = std::make_shared<util::wake::Doorbell>();
  test_support::NoAllocScope heap;
  test_support::NoWaitScope waits;
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    (void)t.poll(i % 2 == 0 ? waker : bell);
    (void)t.tick(2 * i);      // wakes
    (void)t.tick(2 * i + 1);  // no waker
  }
  EXPECT_TRUE(heap.clean()) << heap.allocations() << " allocations, " << heap.frees() << " frees";
  EXPECT_EQ(waits.waits(), 0u);
}

TEST(Tick, WakingACoroutineAllocatesNothingOnTheProducer) {
  asio::io_context io;
  Tick t;
  util::tick::AsyncTick waiter(t, io.get_executor());
  std::uint64_t got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await waiter.wait();
          if (!s) co_return;
          got = *s;
        }
      },
      asio::detached);
  io.poll();  // the coroutine is now registered and waiting
  std::size_t heap = 0, waits = 0;
  for (std::uint64_t stamp = 1; stamp <= 200; ++stamp) {
    {
      test_support::NoAllocScope heap_guard;
      test_support::NoWaitScope wait_guard;
      EXPECT_TRUE(t.tick(stamp));
      heap += heap_guard.allocations() + heap_guard.frees();
      waits += wait_guard.waits();
    }
    while (got != stamp) io.run_one_for(1s);
  }
  EXPECT_EQ(heap, 0u);
  EXPECT_EQ(waits, 0u);
}

asio::awaitable<void> count_ticks(util::tick::AsyncTick& w, std::uint64_t last, std::vector<std::uint64_t>& seen) {
  while (seen.empty() || seen.back() != last) {
    auto stamp = co_await w.wait();
    if (!stamp) co_return;
    seen.push_back(*stamp);
  }
}

TEST(AsyncTick, CoroutineTakesPulsesFromAPlainThreadInOrder) {
  asio::io_context io;
  Tick t;
  util::tick::AsyncTick waiter(t, io.get_executor());
  std::vector<std::uint64_t> seen;
  constexpr std::uint64_t kLast = 300;
  auto done = asio::co_spawn(io, count_ticks(waiter, kLast, seen), asio::use_future);
  std::thread runner([&] { io.run(); });
  for (std::uint64_t s = 1; s <= kLast; ++s) {
    (void)t.tick(s);
    if (s % 7 == 0) std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  runner.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLast);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // each pulse taken once
}

TEST(AsyncTick, CancelledWaitTakesNothingAndTheNextWaitStillWorks) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Tick t;
  util::tick::AsyncTick waiter(t, io.get_executor());
  int timer_won = 0;
  std::uint64_t later = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 30ms);
        auto r = co_await (waiter.wait() || timer.async_wait(asio::use_awaitable));
        timer_won = static_cast<int>(r.index());
        // A pulse for the still registered waker leaves a stale wake-up behind.
        (void)t.tick(5);
        (void)t.poll(std::make_shared<CountingWaker>());  // taken elsewhere
        (void)t.tick(6);
        auto stamp = co_await waiter.wait();
        later = stamp.value_or(0);
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(timer_won, 1);
  EXPECT_EQ(later, 6u);
}

}  // namespace
}  // namespace file_tick_test
