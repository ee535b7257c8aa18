#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"
#include "util/broadcast.hpp"
#include "util/broadcast_async.hpp"
#include "util/channel.hpp"

namespace file_broadcast_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::broadcast::RecvError;
using Clock = std::chrono::steady_clock;

TEST(Broadcast, ReceiversGetWhatIsSentWhileTheyExistAndLaggardsLearnWhatTheyLost) {
  auto [tx, first] = util::broadcast::channel<int>(4);
  { auto dropped = std::move(first); }
  EXPECT_EQ(tx.send(1).error(), util::broadcast::SendError::NoReceivers);  // nobody: dropped for good
  auto a = tx.subscribe();
  EXPECT_EQ(a.try_recv().error(), RecvError::empty());  // the dropped value is not replayed
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();  // created after 2 was sent: starts after it
  for (int v = 3; v <= 5; ++v) EXPECT_EQ(tx.send(v), 2u);
  EXPECT_EQ(**b.try_recv(), 3);
  auto c = b;  // an independent receiver at b's position
  EXPECT_EQ(**b.try_recv(), 4);
  EXPECT_EQ(**b.try_recv(), 5);
  EXPECT_EQ(tx.send(6), 3u);
  EXPECT_EQ(tx.send(7), 3u);
  // a is six values behind a channel that keeps four: 2 and 3 are lost, then it goes on with the oldest kept.
  EXPECT_EQ(a.try_recv().error(), RecvError::lagged(2));
  for (int v = 4; v <= 7; ++v) EXPECT_EQ(**a.try_recv(), v);
  EXPECT_EQ(a.try_recv().error(), RecvError::empty());
  EXPECT_EQ(**c.try_recv(), 4);
  EXPECT_EQ(tx.receiver_count(), 3u);
  { auto gone = std::move(tx); }
  // Closed only once what is kept has been taken.
  for (int v = 6; v <= 7; ++v) EXPECT_EQ(**b.try_recv(), v);
  EXPECT_EQ(b.try_recv().error(), RecvError::closed());
  for (int v = 5; v <= 7; ++v) EXPECT_EQ(**c.try_recv(), v);
  EXPECT_EQ(c.try_recv().error(), RecvError::closed());
  EXPECT_EQ(a.recv_until(Clock::time_point::max()).error(), RecvError::closed());
  EXPECT_EQ(util::broadcast::debug(RecvError::lagged(8)), "Lagged(8)");
  EXPECT_EQ(util::broadcast::debug(RecvError::closed()), "Closed");
}

TEST(Broadcast, PlainThreadReceiverWaitsForTheNextValue) {
  auto [tx, rx] = util::broadcast::channel<std::string>(2);
  EXPECT_EQ(rx.recv_until(Clock::now() + 10ms).error(), RecvError::empty());
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send("estop");
  });
  auto v = rx.recv_until(Clock::now() + 10s);
  sender.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, "estop");
}

/// A robot event as the controller raises it: a small value.
struct Event {
  std::uint8_t tag = 0;
  std::uint32_t seq = 0;
  double value = 0.0;
};

asio::awaitable<std::vector<std::uint32_t>> collect(util::broadcast::Receiver<Event> rx, std::uint64_t& lagged) {
  std::vector<std::uint32_t> seen;
  for (;;) {
    auto ev = co_await util::broadcast::recv(rx);
    if (ev) {
      seen.push_back((*ev)->seq);
    } else if (ev.error().kind == RecvError::Kind::Lagged) {
      lagged += ev.error().missed;
    } else {
      co_return seen;  // Closed
    }
  }
}

TEST(BroadcastEventPath, RealtimeSenderNeitherAllocatesNorWaitsAndSubscribersGetOrCountEveryEvent) {
  auto [events, unused] = util::broadcast::channel<Event>(32);
  { auto dropped = std::move(unused); }
  auto [queue_tx, queue_rx] = util::channel::bounded<Event>(32);

  asio::io_context io;
  std::uint64_t lagged_a = 0, lagged_b = 0;
  auto a = asio::co_spawn(io, collect(events.subscribe(), lagged_a), asio::use_future);
  auto b = asio::co_spawn(io, collect(events.subscribe(), lagged_b), asio::use_future);
  auto slow_rx = events.subscribe();  // reads only once everything has been sent

  // Before the forwarding thread runs, the queue takes 32 events and refuses the 33rd.
  std::size_t heap = 0, waits = 0;
  std::uint32_t seq = 0;
  {
    test_support::NoAllocScope heap_guard;
    test_support::NoWaitScope wait_guard;
    for (; seq < 32; ++seq) ASSERT_TRUE(queue_tx.try_send(Event{4, seq, 0.0}));
    EXPECT_EQ(queue_tx.try_send(Event{4, 99, 0.0}).error(), util::channel::SendError::Full);
    heap += heap_guard.allocations() + heap_guard.frees();
    waits += wait_guard.waits();
  }

  // "ch_event": every queued event into the broadcast, until the controller's side is gone.
  std::thread forwarder([rx = std::move(queue_rx), events = std::move(events)]() mutable {
    while (auto ev = rx.recv()) (void)events.send(*ev);
  });
  std::thread runner([&] { io.run(); });

  constexpr std::uint32_t kEvents = 2000;
  std::thread controller([&, tx = std::move(queue_tx)]() mutable {
    test_support::NoAllocScope heap_guard;
    test_support::NoWaitScope wait_guard;
    while (seq < kEvents) {
      if (tx.try_send(Event{7, seq, 1.5})) {
        ++seq;
      } else {
        std::this_thread::yield();  // the forwarder is behind; this test wants every event through
      }
    }
    heap += heap_guard.allocations() + heap_guard.frees();
    waits += wait_guard.waits();
  });
  controller.join();
  forwarder.join();  // the queue disconnected: the broadcast's only sender is gone with the forwarder

  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  runner.join();
  EXPECT_EQ(heap, 0u);
  EXPECT_EQ(waits, 0u);
  for (auto* f : {&a, &b}) {
    const auto seen = f->get();
    ASSERT_EQ(seen.size() + (f == &a ? lagged_a : lagged_b), kEvents);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
  // The slow subscriber lost all but the newest 32 and is told how many.
  EXPECT_EQ(slow_rx.try_recv().error(), RecvError::lagged(kEvents - 32));
  for (std::uint32_t s = kEvents - 32; s < kEvents; ++s) EXPECT_EQ((*slow_rx.try_recv())->seq, s);
  EXPECT_EQ(slow_rx.try_recv().error(), RecvError::closed());
}

TEST(BroadcastEventPath, CancelledReceiveTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = util::broadcast::channel<int>(4);
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [](util::broadcast::Sender<int> tx, util::broadcast::Receiver<int>& rx) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (util::broadcast::recv(rx) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        (void)tx.send(5);
        auto v = co_await util::broadcast::recv(rx);
        co_return v ? **v : -1;
      }(tx, rx),
      asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), 5);
}

// Two receivers waited on at once: a value that arrives for the losing side is not lost.
TEST(BroadcastEventPath, ReadinessWaitedOnTwoReceiversTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [atx, arx] = util::broadcast::channel<int>(4);
  auto [btx, brx] = util::broadcast::channel<int>(4);
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [](util::broadcast::Sender<int> atx, util::broadcast::Sender<int> btx, util::broadcast::Receiver<int>& arx,
         util::broadcast::Receiver<int>& brx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        // Both are sent while the waits are armed: both waits complete, one of them loses the race.
        auto ex = co_await asio::this_coro::executor;
        asio::post(ex, [&] {
          (void)atx.send(1);
          (void)btx.send(2);
        });
        while (got.size() < 2) {
          (void)co_await (util::broadcast::ready(arx) || util::broadcast::ready(brx));
          for (auto* rx : {&arx, &brx}) {
            if (auto v = rx->try_recv()) got.push_back(**v);
          }
        }
        // A cancelled wait is false.
        asio::steady_timer timer(ex, 20ms);
        auto r = co_await (util::broadcast::ready(arx) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        co_return got;
      }(atx, btx, arx, brx),
      asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace file_broadcast_test
