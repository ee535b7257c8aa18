// Status snapshots: the first snapshot, waiting for newer ones, a stalled forwarder, the end of publication.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "controller/status/watcher.hpp"
#include "controller/status/watcher_async.hpp"
#include "guards.hpp"
#include "test_support/eventually.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/no_wait.hpp"
#include "test_support/temp_root.hpp"

namespace file_watcher_test {
namespace {

using namespace ::controller::status;
using namespace std::chrono_literals;

Status with_clock(std::uint64_t ms) {
  Status s;
  s.clock_ms = ms;
  return s;
}

TEST(StatusWatcher, SeesTheFirstSnapshotAndWaitsForTheNext) {
  auto [producer, watcher] = new_status_channel();
  auto first = watcher.get_status();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->robot_state, RobotState::Disconnected);
  EXPECT_TRUE(first->test_value.has_value());
  EXPECT_EQ(watcher.wait_status_for(50), nullptr);  // the first snapshot counts as seen

  StatusWatcher other = watcher;
  producer.send(with_clock(5));
  auto a = watcher.wait_status_for(60000);
  auto b = other.wait_status_for(60000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get()) << "both readers share the same snapshot";
  EXPECT_EQ(a->clock_ms, 5u);
  EXPECT_EQ(watcher.wait_status_for(50), nullptr);  // seen: wait for the next cycle

  StatusWatcher fresh = watcher;  // keeps the mark
  EXPECT_EQ(fresh.get_status()->clock_ms, 5u);
  EXPECT_EQ(fresh.wait_status_for(50), nullptr);
}

// A snapshot published between the look for an unseen one and the wait is a new status, never "none came":
// while snapshots keep coming, a wait always yields one.
TEST(StatusWatcher, AWaitBesideAStreamOfSnapshotsAlwaysYieldsOne) {
  auto [producer, watcher] = new_status_channel();
  std::atomic<bool> stop{false};
  // Each snapshot is sent once the previous one is in the cell, so that the cell changes as often as it can.
  std::thread feeder([&, &producer = producer, cell = watcher] {
    for (std::uint64_t ms = 1; !stop.load(std::memory_order_relaxed); ++ms) {
      producer.send(with_clock(ms));
      while (cell.get_status()->clock_ms != ms && !stop.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  });
  int none = 0;
  for (int i = 0; i < 5000 && none == 0; ++i) {
    if (!watcher.wait_status_for(60000)) ++none;
  }
  stop = true;
  feeder.join();
  EXPECT_EQ(none, 0);
}

TEST(StatusWatcher, AStalledForwarderDropsAtTheProducerAndPublishesTheNewest) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  std::latch go(1);
  auto [producer, watcher] = new_status_channel([&go] { go.wait(); });
  {
    test_support::NoAllocScope alloc;
    test_support::NoWaitScope wait;
    for (std::uint64_t i = 1; i <= 20; ++i) producer.send(with_clock(i));
    EXPECT_TRUE(alloc.clean());
    EXPECT_EQ(wait.waits(), 0u);
  }
  EXPECT_EQ(producer.dropped(), 4u);
  EXPECT_TRUE(log.wait_for("INFO controller::status - status ch Full(..)"));
  go.count_down();
  auto s = watcher.wait_status_for(60000);
  ASSERT_TRUE(s);
  if (s->clock_ms != 16) s = watcher.wait_status_for(60000);  // the forwarder may publish the first one alone
  ASSERT_TRUE(s);
  EXPECT_EQ(s->clock_ms, 16u);  // the newest queued; the four later ones were dropped
  EXPECT_TRUE(log.wait_for("status block "));
}

// A caller that saw the controller's work (a command's outcome, written after the cycle's send) waits for the
// snapshot of that send: each snapshot carries its place in the sequence sent, and a dropped record is shown by
// the next one that gets through.
TEST(StatusWatcher, WaitPublishedWaitsForTheSnapshotOfTheLatestSend) {
  std::latch go(1);
  auto [producer, watcher] = new_status_channel([&go] { go.wait(); });
  EXPECT_EQ(watcher.sent(), 0u);
  EXPECT_EQ(watcher.get_status()->publication, 0u);
  for (std::uint64_t i = 1; i <= 20; ++i) producer.send(with_clock(i));  // 16 queued, 4 dropped
  EXPECT_EQ(watcher.sent(), 17u);
  boost::asio::io_context io;
  auto later = boost::asio::co_spawn(io, wait_published(watcher, watcher.sent()), boost::asio::use_future);
  auto queued = boost::asio::co_spawn(io, wait_published(watcher, 16), boost::asio::use_future);
  auto gone = boost::asio::co_spawn(io, wait_published(watcher, 18), boost::asio::use_future);
  std::thread runner([&] { io.run(); });  // no work guard: run() returns once all three have ended
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout) << "the forwarder is held";
  go.count_down();
  const auto q = queued.get();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->publication, 16u);
  EXPECT_EQ(q->clock_ms, 16u);
  EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout) << "no queued record shows the dropped ones";
  producer.send(with_clock(21));
  EXPECT_EQ(watcher.sent(), 17u);
  const auto l = later.get();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->publication, 17u);
  EXPECT_EQ(l->clock_ms, 21u);
  EXPECT_EQ(watcher.wait_status_for(60000)->publication, 17u);  // the mark was left where it was
  { auto end = std::move(producer); }
  EXPECT_EQ(gone.get(), nullptr);  // the publishing side ended first
  runner.join();
}

TEST(StatusWatcher, EndsWithTheProducer) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto [producer, watcher] = new_status_channel();
  producer.send(with_clock(9));
  ASSERT_TRUE(watcher.wait_status_for(60000));
  { auto gone = std::move(producer); }
  EXPECT_EQ(watcher.wait_status(), nullptr);
  EXPECT_TRUE(log.wait_for("ERROR controller::status - status ch drop"));
  EXPECT_EQ(watcher.get_status()->clock_ms, 9u);  // the last snapshot stays readable
}

TEST(StatusWatcher, CoroutineWaits) {
  auto [producer, watcher] = new_status_channel();
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, wait_status(watcher), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(20ms);
  producer.send(with_clock(3));
  auto s = fut.get();
  runner.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->clock_ms, 3u);
}

TEST(StatusWatcher, FollowSeesLaterSnapshotsUntilTheProducerGoesOrItsCallableStops) {
  auto [producer, watcher] = new_status_channel();
  boost::asio::io_context io;
  std::atomic<std::uint64_t> last{0};
  auto to_end = boost::asio::co_spawn(io, follow(watcher, [&last](const Status& s) { last = s.clock_ms; }),
                                      boost::asio::use_future);
  std::vector<std::uint64_t> seen;  // the io thread's until `stops` is ready
  auto stops = boost::asio::co_spawn(io, follow(watcher, [&seen](const Status& s) {
                                       seen.push_back(s.clock_ms);
                                       return s.clock_ms < 2;
                                     }),
                                     boost::asio::use_future);
  std::thread runner([&] { io.run(); });  // no work guard: run() returns once both have ended

  for (std::uint64_t ms = 1; ms <= 3; ++ms) {
    producer.send(with_clock(ms));
    EXPECT_TRUE(test_support::eventually([&] { return last == ms; })) << ms;
  }
  ASSERT_EQ(stops.wait_for(1min), std::future_status::ready);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.back(), 2u);
  EXPECT_EQ(to_end.wait_for(0s), std::future_status::timeout) << "ended while the producer publishes";

  { auto gone = std::move(producer); }
  EXPECT_EQ(to_end.wait_for(1min), std::future_status::ready);
  runner.join();
  EXPECT_EQ(last, 3u);
}

}  // namespace
}  // namespace file_watcher_test
