// The idle watch of a connection: the deadline read when the timer fires, busy connections, expiry, and a
// connection that closes (or a watch that is cancelled) first.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "util/idle.hpp"

namespace file_idle_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::accept::IdleClock;

/// A connection as the servers keep one: its timer, its deadline, and what the watch did to it.
struct Conn {
  explicit Conn(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  IdleClock::time_point deadline = util::accept::kBusy;
  IdleClock::duration first_in{};  ///< when set, the deadline is this far from the watch's first look
  bool closed = false;
  int reads = 0;
  int expiries = 0;
  int keep = 0;  ///< expiries to survive (moving the deadline by `keep_for`)
  IdleClock::duration keep_for{};
  IdleClock::time_point expired_at{};
  void close() {
    closed = true;
    timer.cancel();
  }
};

/// Watches `c` on `io`; `done` is set once the watch has ended.
void watch(asio::io_context& io, const std::shared_ptr<Conn>& c, IdleClock::duration period, bool& done,
           asio::cancellation_signal* cancel = nullptr) {
  auto deadline = [c]() -> std::optional<IdleClock::time_point> {
    if (c->closed) return std::nullopt;
    if (c->reads++ == 0 && c->first_in != IdleClock::duration::zero()) c->deadline = IdleClock::now() + c->first_in;
    return c->deadline;
  };
  auto expire = [c] {
    ++c->expiries;
    c->expired_at = IdleClock::now();
    if (c->keep > 0) {
      --c->keep;
      if (c->keep_for != IdleClock::duration::zero()) c->deadline = IdleClock::now() + c->keep_for;
      return false;
    }
    c->close();
    return true;
  };
  auto w = util::accept::watch_idle(c->timer, period, std::move(deadline), std::move(expire));
  auto on_done = [&done](const std::exception_ptr& e) {
    EXPECT_FALSE(e);
    done = true;
  };
  if (cancel != nullptr) {
    asio::co_spawn(io, std::move(w), asio::bind_cancellation_slot(cancel->slot(), on_done));
  } else {
    asio::co_spawn(io, std::move(w), on_done);
  }
}

TEST(IdleWatch, ReadsAMovedDeadlineOnlyWhenItsTimerFiresAndExpiresOnce) {
  asio::io_context io;
  auto c = std::make_shared<Conn>(io);
  c->first_in = 30ms;  // set at the watch's first look, so no pause of this thread before it can pass it
  bool done = false;
  watch(io, c, 1h, done);
  // Moved many times right after that first look (the handlers run in the order queued), before the first
  // deadline: nothing wakes the watch for it.
  IdleClock::time_point moved{};
  asio::post(io, [&] {
    ASSERT_EQ(c->reads, 1);
    const auto first = c->deadline;
    for (int i = 1; i <= 1000; ++i) c->deadline = first + 30ms + i * 10us;
    moved = c->deadline;
  });
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(c->expiries, 1);
  EXPECT_GE(c->expired_at, moved);
  // At the start, at the first deadline (moved: wait for the new one), at the moved one (expired); when this
  // thread was held up past the moved deadline, the look at the first one finds it passed and is the last.
  EXPECT_GE(c->reads, 2);
  EXPECT_LE(c->reads, 3);
}

TEST(IdleWatch, BusyConnectionIsLookedAtOncePerPeriodAndExpiresOnceIdle) {
  asio::io_context io;
  auto c = std::make_shared<Conn>(io);
  bool done = false;
  const auto start = IdleClock::now();
  watch(io, c, 20ms, done);
  while (c->reads < 4) io.run_one();  // the start and three periods
  EXPECT_FALSE(done);
  EXPECT_EQ(c->expiries, 0);
  // A timer never fires early: at most one look per period, whatever the requests in between.
  EXPECT_LE(c->reads, (IdleClock::now() - start) / 20ms + 1);
  c->deadline = IdleClock::now();  // idle from now on
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(c->expiries, 1);
  EXPECT_TRUE(c->closed);
}

TEST(IdleWatch, AnExpiryThatKeepsTheConnectionWaitsForTheNewDeadlineOrAPeriod) {
  asio::io_context io;
  {
    // Kept with a new deadline (a program still runs): expired again once that one passes.
    auto c = std::make_shared<Conn>(io);
    c->deadline = IdleClock::now();
    c->keep = 1;
    c->keep_for = 30ms;
    bool done = false;
    watch(io, c, 1h, done);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(c->expiries, 2);
  }
  io.restart();
  {
    // Kept with the deadline left in the past: busy, looked at again after the period rather than at once.
    auto c = std::make_shared<Conn>(io);
    c->deadline = IdleClock::now();
    c->keep = 3;
    bool done = false;
    const auto start = IdleClock::now();
    watch(io, c, 20ms, done);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(c->expiries, 4);
    EXPECT_GE(IdleClock::now() - start, 60ms);
  }
}

TEST(IdleWatch, EndsWhenTheConnectionClosesFirstOrTheWatchIsCancelled) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "closed");
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool done = false;
    std::weak_ptr<Conn> weak;
    {
      auto c = std::make_shared<Conn>(io);
      weak = c;
      c->deadline = IdleClock::now() + 1h;
      watch(io, c, 1h, done, &cancel);
      io.run_for(10ms);
      ASSERT_FALSE(done);
      if (cancelled) {
        asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      } else {
        asio::post(io, [c] { c->close(); });
      }
    }
    // Only the watch holds the connection now; it ends at once and lets it go, the deadline an hour away.
    const auto start = IdleClock::now();
    io.run_for(10s);
    EXPECT_TRUE(done);
    EXPECT_TRUE(io.stopped());
    EXPECT_LT(IdleClock::now() - start, 5s);
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace file_idle_test
