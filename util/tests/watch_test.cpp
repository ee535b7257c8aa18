#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <string>
#include <thread>

#include "util/watch.hpp"
#include "util/watch_async.hpp"

namespace file_watch_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using util::watch::Watch;

template <class F>
void run_coro_on(asio::io_context& io, F&& f, std::chrono::seconds limit = 10s) {
  auto done = asio::co_spawn(io, std::forward<F>(f)(io), asio::use_future);
  io.run_for(limit);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();
}

template <class F>
void run_coro(F&& f, std::chrono::seconds limit = 10s) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::forward<F>(f)(io), asio::use_future);
  io.run_for(limit);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();
}

TEST(Watch, NewSubscriptionSeesTheCurrentValueAtOnceAndWakesTheOthersOnce) {
  Watch<std::string> cell("first");
  auto old = cell.subscribe();
  old.borrow_and_update();
  EXPECT_FALSE(old.has_changed());
  auto fresh = cell.subscribe();
  EXPECT_TRUE(fresh.has_changed());
  EXPECT_TRUE(old.has_changed());  // one republication of the unchanged value
  run_coro([&](asio::io_context&) -> asio::awaitable<void> {
    auto v = co_await util::watch::changed_interval(fresh, 0, 0);
    EXPECT_TRUE(v && **v == "first");
    auto c = co_await util::watch::changed(old);
    EXPECT_TRUE(c);
    EXPECT_FALSE(old.has_changed());
  });
}

TEST(Watch, EqualValuesStillCountAsChangesAndCopiesAreIndependentReceivers) {
  Watch<int> cell(1);
  auto a = cell.subscribe();
  a.borrow_and_update();
  auto b = a;
  cell.send(1);
  EXPECT_TRUE(a.has_changed());
  a.borrow_and_update();
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
  EXPECT_EQ(*cell.borrow(), 1);
}

TEST(Watch, UnchangedValueWithoutMaximumNeverCompletes) {
  Watch<int> cell(0);
  auto sub = cell.subscribe();
  sub.borrow_and_update();
  run_coro([&](asio::io_context& io) -> asio::awaitable<void> {
    asio::steady_timer guard(io, 300ms);
    auto r = co_await (util::watch::changed_interval(sub, 0, 0) || guard.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(sub.has_changed());
  });
}

TEST(Watch, ChangeIsHeldBackUntilTheMinimumInterval) {
  Watch<int> cell(0);
  auto sub = cell.subscribe();
  sub.borrow_and_update();
  std::thread feeder([&] {
    std::this_thread::sleep_for(50ms);
    cell.send(5);
  });
  run_coro([&](asio::io_context&) -> asio::awaitable<void> {
    const auto t0 = Clock::now();
    auto v = co_await util::watch::changed_interval(sub, 200, 0);
    EXPECT_GE(Clock::now() - t0, 200ms);
    EXPECT_TRUE(v && **v == 5);
    EXPECT_FALSE(sub.has_changed());  // the observed change counts as seen
  });
  feeder.join();
}

TEST(Watch, ValuePublishedDuringTheMinimumIsYieldedOnce) {
  // The wait sees a change at once, another value arrives while it sleeps out the minimum: it yields the newer
  // value and counts it as seen, so the next wait does not yield it a second time. A round in which the newer
  // value came only after the minimum (a loaded machine) shows nothing and is run again, for a minute at most.
  Watch<int> cell(0);
  auto sub = cell.subscribe();
  sub.borrow_and_update();
  const auto deadline = Clock::now() + 1min;
  int value = 0;
  bool shown = false;
  while (!shown && Clock::now() < deadline) {
    const int older = ++value, newer = ++value;
    run_coro([&](asio::io_context& io) -> asio::awaitable<void> {
      cell.send(older);
      // Runs once the wait below has taken the change and sleeps out the minimum.
      bool sent = false;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { cell.send(newer); sent = true; co_return; }, asio::detached);
      auto v = co_await util::watch::changed_interval(sub, 100, 0);
      if (!sent) {
        // The minimum had passed before the wait took the change: it never slept.
        EXPECT_TRUE(v && **v == older);
        v = co_await util::watch::changed_interval(sub, 0, 0);
        EXPECT_TRUE(v && **v == newer);
        co_return;
      }
      shown = true;
      EXPECT_TRUE(v && **v == newer) << "the value taken before the minimum ended was yielded";
      EXPECT_FALSE(sub.has_changed());
      asio::steady_timer guard(io, 150ms);
      auto r = co_await (util::watch::changed_interval(sub, 0, 0) || guard.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 1u) << "the value published during the minimum was yielded twice";
    });
  }
  EXPECT_TRUE(shown) << "in a minute, no wait took its change before its minimum had passed";
  cell.send(++value);
  run_coro([&](asio::io_context&) -> asio::awaitable<void> {
    auto v = co_await util::watch::changed_interval(sub, 0, 0);
    EXPECT_TRUE(v && **v == value);
  });

  // The plain-thread form alike: the newer value counts when it was published before the minimum could end.
  shown = false;
  const auto threads_deadline = Clock::now() + 1min;
  while (!shown && Clock::now() < threads_deadline) {
    const int older = ++value, newer = ++value;
    cell.send(older);
    std::atomic<Clock::time_point> published{Clock::time_point::max()};
    const auto called = Clock::now();
    std::thread feeder([&] {
      std::this_thread::sleep_for(20ms);
      cell.send(newer);
      published = Clock::now();
    });
    const int got = *sub.changed_interval_blocking(150, 0);
    feeder.join();
    if (published.load() < called + 150ms) {
      shown = true;
      EXPECT_EQ(got, newer) << "the value taken before the minimum ended was yielded";
      EXPECT_FALSE(sub.has_changed()) << "the value published during the minimum was yielded twice";
    } else if (got == older) {
      EXPECT_EQ(*sub.changed_interval_blocking(0, 0), newer);
    }
    EXPECT_FALSE(sub.has_changed());
  }
  EXPECT_TRUE(shown) << "in a minute, no newer value was published within the minimum";
}

TEST(Watch, MaximumIntervalYieldsTheSameValueWithoutAChange) {
  Watch<int> cell(3);
  auto sub = cell.subscribe();
  sub.borrow_and_update();
  run_coro([&](asio::io_context&) -> asio::awaitable<void> {
    const auto t0 = Clock::now();
    auto v = co_await util::watch::changed_interval(sub, 50, 120);
    EXPECT_GE(Clock::now() - t0, 120ms);
    EXPECT_TRUE(v && **v == 3);
    // Huge intervals saturate instead of overflowing: a pending change is delivered at once.
    cell.send(4);
    v = co_await util::watch::changed_interval(sub, 0, UINT64_MAX);
    EXPECT_TRUE(v && **v == 4);
  });
}

// Waits that end by their maximum, or are cancelled, while nothing is published (an arm at rest, subscribers
// paced by interval_max) leave the cell no registration per wait: what it keeps stays within its waiters.
TEST(Watch, WaitsEndedWithoutAPublicationLeaveNothingBehind) {
  Watch<int> cell(0);
  auto sub = cell.subscribe();
  sub.borrow_and_update();
  std::size_t most = 0;
  run_coro([&](asio::io_context& io) -> asio::awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2 == 0) {
        auto v = co_await util::watch::changed_interval(sub, 0, 1);
        EXPECT_TRUE(v && **v == 0);
      } else {
        asio::steady_timer soon(io, 0ms);
        auto r = co_await (util::watch::changed(sub) || soon.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
      }
      most = std::max(most, cell.registered_waits());
    }
  }, 60s);
  EXPECT_LE(most, 32u);
  // A publication still reaches a waiter registered after all of them.
  run_coro([&](asio::io_context& io) -> asio::awaitable<void> {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer later(io, 20ms);
      co_await later.async_wait(asio::use_awaitable);
      cell.send(1);
    }, asio::detached);
    auto v = co_await util::watch::changed_interval(sub, 0, 0);
    EXPECT_TRUE(v && **v == 1);
  });
}

TEST(Watch, WriterGoneEndsWaits) {
  auto cell = std::make_unique<Watch<int>>(8);
  auto sub = cell->subscribe();
  sub.borrow_and_update();
  std::thread dropper([&] {
    std::this_thread::sleep_for(30ms);
    cell.reset();
  });
  run_coro([&](asio::io_context&) -> asio::awaitable<void> {
    auto c = co_await util::watch::changed(sub);
    EXPECT_FALSE(c);
    EXPECT_EQ(c ? std::error_code{} : c.error(), util::watch::closed_error());
    auto v = co_await util::watch::changed_interval(sub, 0, 0);  // counts as a change
    EXPECT_TRUE(v && **v == 8);
  });
  dropper.join();
  EXPECT_TRUE(sub.closed());
}

TEST(Watch, CoroutineFollowsAFastPublisherToItsLastValue) {
  Watch<int> cell(0);
  auto sub = cell.subscribe();
  constexpr int kLast = 5000;
  // The context outlives the feeder: a wake-up the feeder holds may be the last reference to the coroutine's
  // notifier, whose channel belongs to the context.
  asio::io_context io;
  std::thread feeder([&] {
    for (int i = 1; i <= kLast; ++i) cell.send(i);
  });
  run_coro_on(io, [&](asio::io_context&) -> asio::awaitable<void> {
    int last = -1;
    while (last != kLast) {
      auto v = co_await util::watch::changed_interval(sub, 0, 0);
      if (!v) co_return;
      EXPECT_GT(**v, last);  // each publication once
      last = **v;
    }
  });
  feeder.join();
}

TEST(Watch, AContextEndsWhileAPublisherOnAnotherThreadWakesItsWaiter) {
  // A context destroyed with a coroutine still waiting, while the publisher's thread goes on sending: the
  // context's shutdown and the publisher's wake-up never meet (each round, the waiter is parked first).
  Watch<int> cell(0);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 1; !stop.load(std::memory_order_relaxed); ++i) cell.send(i);
  });
  for (int round = 0; round < 300; ++round) {
    auto sub = cell.subscribe();
    auto io = std::make_unique<asio::io_context>();
    std::atomic<int> woken{0};
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
      for (;;) {
        if (!co_await util::watch::changed(sub)) co_return;
        woken.fetch_add(1, std::memory_order_relaxed);
      }
    }, asio::detached);
    while (woken.load(std::memory_order_relaxed) < 2) io->run_one_for(1s);
    io.reset();
  }
  stop = true;
  publisher.join();
}

TEST(Watch, PlainThreadWaits) {
  Watch<int> cell(0);
  auto sub = cell.subscribe();
  EXPECT_TRUE(sub.wait_changed_until(Clock::now()));  // the subscription's own republication
  EXPECT_FALSE(sub.wait_changed_until(Clock::now() + 20ms));
  std::thread feeder([&] {
    std::this_thread::sleep_for(30ms);
    cell.send(9);
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(*sub.changed_interval_blocking(150, 0), 9);
  EXPECT_GE(Clock::now() - t0, 150ms);
  feeder.join();
  EXPECT_EQ(*sub.changed_interval_blocking(0, 60), 9);  // maximum reached, same value
}

}  // namespace
}  // namespace file_watch_test
