// The turns of connections on one thread, seen in the order their handlers run: a connection that had nothing
// left to do when its last turn ended gets the longer turn, one whose turn ended with work left the short one.
// The budgets are extreme (a short turn of no time, a long one of an hour) so that only units and the order count.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "turns.hpp"

namespace file_turns_test {
namespace {

namespace asio = boost::asio;
using util::h2::detail::Turns;
using namespace std::chrono_literals;

constexpr Turns::Budget kBudget{0ns, 8, 1h};

/// Queues `n` handlers on `t` (from outside any turn) that note `name` in `order` when they run.
void queue(Turns& t, std::string& order, char name, int n) {
  for (int i = 0; i < n; ++i) t.execute([&order, name] { order += name; }, false);
}

TEST(Turns, ACaughtUpConnectionGetsTheLongTurnABusyOneTheShort) {
  asio::io_context io{1};
  auto a = std::make_shared<Turns>(io.get_executor(), kBudget);
  auto b = std::make_shared<Turns>(io.get_executor(), kBudget);
  std::string order;
  // Both idle: each first turn runs until its units are spent (8 handlers). Then both have work left, and each
  // turn is one handler, the two connections taking turns.
  queue(*a, order, 'a', 10);
  queue(*b, order, 'b', 10);
  io.run();
  EXPECT_EQ(order, "aaaaaaaabbbbbbbbabab");

  // Both ended their last turns with nothing left: long turns again.
  order.clear();
  io.restart();
  queue(*a, order, 'a', 3);
  queue(*b, order, 'b', 3);
  io.run();
  EXPECT_EQ(order, "aaabbb");
}

// What a connection's reads go by: whether another connection of the thread waits for a turn or has had one of
// the thread's last few turns (or one within a time, an hour here); its own turns never count.
TEST(Turns, AnotherConnectionCountsWhileItWaitsAndForItsLastTurnsOfTheThread) {
  asio::io_context io{1};
  auto a = std::make_shared<Turns>(io.get_executor(), kBudget);
  auto b = std::make_shared<Turns>(io.get_executor(), kBudget);
  std::string seen;
  auto note = [&seen, &a](std::uint64_t within) { seen += a->others_lately(within, 0ns) ? '1' : '0'; };

  // Alone, however many turns back.
  a->execute([&] { note(1000); }, false);
  io.run();
  EXPECT_EQ(seen, "0");

  // b queued from inside a's turn waits for a turn of its own: it counts at once, before it has had any.
  seen.clear();
  io.restart();
  a->execute(
      [&] {
        b->execute([] {}, false);
        note(0);
      },
      false);
  io.run();
  EXPECT_EQ(seen, "1");

  // b has had the thread's latest turn but for a's: one turn back it is not counted, two back it is; after two
  // more turns of a, three back is not enough.
  seen.clear();
  io.restart();
  a->execute(
      [&] {
        note(1);
        note(2);
      },
      false);
  io.run();
  io.restart();
  a->execute([] {}, false);
  io.run();
  io.restart();
  a->execute([&] { note(3); }, false);
  io.run();
  EXPECT_EQ(seen, "010");
  seen.clear();
  io.restart();
  a->execute([&] { seen += a->others_lately(0, 1h) ? '1' : '0'; }, false);
  io.run();
  EXPECT_EQ(seen, "1");
}

}  // namespace
}  // namespace file_turns_test
