// The numbered signals: run ranges, the waiting rule, the waiter's bounded queue, wrap-around and concurrent
// additions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <set>
#include <thread>

#include "task/signal.hpp"

namespace file_signal_test {
namespace {

using velmar::tool::signal::Signal;

/// A wait_signal driven step by step on the test's thread.
struct Wait {
  Wait(Signal& s, std::uint8_t n, int relation, std::int32_t target) {
    boost::asio::co_spawn(
        io,
        [&s, n, relation, target, this]() -> boost::asio::awaitable<void> {
          co_await s.wait_signal(n, relation, target);
          done = true;
        },
        boost::asio::detached);
    io.poll();
  }
  bool step() {
    io.poll();
    return done;
  }
  boost::asio::io_context io;
  bool done = false;
};

TEST(Signals, RunsStayWithinTheTable) {
  Signal s;
  EXPECT_EQ(s.get_signal(0), 0);
  EXPECT_EQ(s.get_signals(0, 256).value(), std::vector<std::int32_t>(256, 0));
  const std::vector<std::int32_t> seven{1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(s.set_signals(250, seven));
  EXPECT_EQ(s.get_signals(250, 6).value(), std::vector<std::int32_t>(6, 0));  // nothing stored
  ASSERT_TRUE(s.set_signals(250, std::span(seven).first(6)));
  EXPECT_EQ(s.get_signals(250, 6).value(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(s.get_signals(255, 1));
  EXPECT_FALSE(s.get_signals(255, 2));
  EXPECT_TRUE(s.get_signals(7, 0).value().empty());
  EXPECT_TRUE(s.set_signals(255, {}));
}

TEST(Signals, OnlyValuesSetAfterTheWaitBeganCount) {
  Signal s;
  s.set_signal(3, 5);
  Wait eq(s, 3, orvik::cmp::EQ, 5);
  EXPECT_FALSE(eq.step());  // the value already held is not looked at
  s.set_signal(3, 5);
  EXPECT_TRUE(eq.step());

  Wait gt(s, 7, orvik::cmp::GT, 10);
  s.set_signal(7, 9);
  s.set_signal(7, 10);
  EXPECT_FALSE(gt.step());
  s.set_signal(7, 11);
  EXPECT_TRUE(gt.step());
  // Finished waiters' entries stay until their signal is set again (signal 3's is never set again here).
  EXPECT_EQ(s.subscriber_count(), 2u);
  const std::vector<std::int32_t> run{0, 0};
  ASSERT_TRUE(s.set_signals(6, run));
  EXPECT_EQ(s.subscriber_count(), 1u);

  Wait fifth(s, 5, orvik::cmp::EQ, 8);
  const std::vector<std::int32_t> three{7, 8, 9};
  ASSERT_TRUE(s.set_signals(4, three));  // signal 5 gets the second value
  EXPECT_TRUE(fifth.step());

  Wait by_add(s, 9, orvik::cmp::GTE, 2);
  EXPECT_EQ(s.add_signal(9, 1), 1);
  EXPECT_FALSE(by_add.step());
  EXPECT_EQ(s.add_signal(9, 1), 2);
  EXPECT_TRUE(by_add.step());
}

TEST(Signals, RelationTable) {
  struct Case {
    int relation;
    std::int32_t v;
    bool holds;
  };
  const Case cases[] = {
      {orvik::cmp::EQ, 5, true},   {orvik::cmp::EQ, 4, false},  {orvik::cmp::NEQ, 4, true},
      {orvik::cmp::NEQ, 5, false}, {orvik::cmp::LT, 4, true},   {orvik::cmp::LT, 5, false},
      {orvik::cmp::LTE, 5, true},  {orvik::cmp::LTE, 6, false}, {orvik::cmp::GT, 6, true},
      {orvik::cmp::GT, 5, false},  {orvik::cmp::GTE, 5, true},  {orvik::cmp::GTE, 4, false},
      {1, 5, false},  // no relation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmar::tool::signal::relation_holds(c.relation, c.v, 5), c.holds) << c.relation << " " << c.v;
  }
}

TEST(Signals, AFullQueueMissesValuesUntilTaken) {
  Signal s;
  auto sub = s.subscribe_signal(1);
  for (int i = 0; i < 20; ++i) s.set_signal(1, i);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sub.try_recv(), i);
  EXPECT_FALSE(sub.try_recv());  // 16 to 19 were dropped
  s.set_signal(1, 42);
  EXPECT_EQ(sub.try_recv(), 42);
  EXPECT_EQ(s.get_signal(1), 42);
}

TEST(Signals, AdditionsWrapAround) {
  Signal s;
  s.set_signal(2, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(s.add_signal(2, 1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(s.add_signal(2, -1), std::numeric_limits<std::int32_t>::max());
}

// Concurrent additions to one signal never lose one another, and a waiter receives the values they stored, in
// the order they stored them.
TEST(Signals, ConcurrentAdditions) {
  Signal s;
  auto sub = s.subscribe_signal(0);
  std::vector<std::vector<std::int32_t>> results(4);
  std::vector<std::thread> adders;
  for (std::size_t a = 0; a < results.size(); ++a) {
    adders.emplace_back([&s, &r = results[a]] {
      for (int i = 0; i < 500; ++i) r.push_back(s.add_signal(0, 1));
    });
  }
  std::vector<std::int32_t> seen;
  while (seen.size() < 2000 && s.get_signal(0) < 2000) {
    if (auto v = sub.try_recv()) seen.push_back(*v);
  }
  for (auto& t : adders) t.join();
  while (auto v = sub.try_recv()) seen.push_back(*v);
  EXPECT_EQ(s.get_signal(0), 2000);
  std::set<std::int32_t> stored;
  for (const auto& r : results) stored.insert(r.begin(), r.end());
  EXPECT_EQ(stored.size(), 2000u);  // every addition yielded its own sum
  EXPECT_EQ(*stored.begin(), 1);
  EXPECT_EQ(*stored.rbegin(), 2000);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace file_signal_test

namespace file_signal_test {
namespace {

TEST(Signals, UnsubscribingRemovesTheWaiterAtOnce) {
  Signal s;
  auto kept = s.subscribe_signal(3);
  auto gone = s.subscribe_signal(3);
  ASSERT_EQ(s.subscriber_count(), 2u);
  s.unsubscribe(std::move(gone));
  EXPECT_EQ(s.subscriber_count(), 1u);  // not only at the next set of signal 3
  s.set_signal(3, 7);
  EXPECT_EQ(kept.try_recv(), 7);
}

TEST(Signals, NotifyIsToldOfQueuedValuesOnly) {
  Signal s;
  auto sub = s.subscribe_signal(9);
  int told = 0;
  sub.set_notify([&told] { ++told; });
  s.set_signal(8, 1);  // another signal
  EXPECT_EQ(told, 0);
  for (int i = 0; i < 20; ++i) s.set_signal(9, i);  // 16 queued, 4 missed
  EXPECT_EQ(told, 16);
  EXPECT_EQ(s.add_signal(9, 1), 20);
  EXPECT_EQ(told, 16);
}

}  // namespace
}  // namespace file_signal_test
