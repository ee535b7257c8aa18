// Work handed to another executor whose caller is cancelled, left unrun or destroyed meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/eventually.hpp"
#include "util/to_the_end.hpp"

namespace file_to_the_end_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::eventually;

/// An io_context run by `n` threads of its own until the object goes.
class Runner {
 public:
  explicit Runner(int n = 1) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

/// Work that runs until `release`, in short timed waits (each one cancellable), and marks its steps. What it holds
/// (`held`) is let go when its frame ends, on every path.
struct Steps {
  std::atomic<bool> started{false}, release{false}, finished{false}, held{false};
  asio::awaitable<int> run() {
    held = true;
    struct Hold {
      std::atomic<bool>& held;
      ~Hold() { held = false; }
    } hold{held};
    started = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    finished = true;
    co_return 5;
  }
};

// A caller cancelled while the work runs (a client that left): the work is told nothing and runs to its end, and
// the caller gets its value. With the cancellation handed on, the work's own wait is cut short, and the caller
// gets the work's error, once the work has ended.
TEST(ToTheEnd, ACancelledCallerWaitsForTheWorkWhichHearsOfItOnlyWhenHandedOn) {
  for (const auto mode : {util::CallerCancel::Kept, util::CallerCancel::HandedOn}) {
    const bool handed = mode == util::CallerCancel::HandedOn;
    SCOPED_TRACE(handed ? "handed on" : "kept");
    Runner worker, caller_io;
    Steps steps;
    asio::cancellation_signal cancel;
    std::atomic<bool> done{false}, next_wait_refused{false};
    std::string outcome;
    auto caller = [&]() -> asio::awaitable<void> {
      try {
        outcome = std::to_string(co_await util::to_the_end(worker.executor(), steps.run(), mode));
      } catch (const boost::system::system_error& e) {
        outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
      }
      EXPECT_FALSE(steps.held.load()) << "resumed before the work had ended";
      try {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        next_wait_refused = true;
      }
      done = true;
    };
    asio::post(caller_io.io(), [&] {
      asio::co_spawn(caller_io.io(), caller(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    });
    ASSERT_TRUE(eventually([&] { return steps.started.load(); }));
    asio::post(caller_io.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    if (!handed) {
      // The work goes on while its caller is cancelled; it ends when it is let go.
      EXPECT_FALSE(eventually([&] { return done.load(); }, 100ms));
      steps.release = true;
    }
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(outcome, handed ? "aborted" : "5");
    EXPECT_EQ(steps.finished.load(), !handed);
    EXPECT_TRUE(next_wait_refused.load());
  }
}

// The caller's executor is no longer run (a script's state between its tasks) or is destroyed (a state closed
// with its connection) while the work runs: the work runs to its end on its own executor all the same, and lets
// go of what it holds. A caller whose executor runs again resumes then; one destroyed with it never does.
TEST(ToTheEnd, TheWorkEndsWhateverBecomesOfTheCallersExecutor) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "left unrun");
    Runner worker;
    Steps steps;
    std::atomic<bool> resumed{false};
    int got = 0;
    auto caller = [&]() -> asio::awaitable<void> {
      got = co_await util::to_the_end(worker.executor(), steps.run());
      resumed = true;
    };
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, caller(), asio::detached);
    while (!steps.started.load()) io->run_one_for(10ms);
    if (destroyed) io.reset();
    steps.release = true;
    ASSERT_TRUE(eventually([&] { return steps.finished.load() && !steps.held.load(); }));
    EXPECT_FALSE(resumed.load());
    if (!destroyed) {
      io->restart();
      ASSERT_TRUE(eventually([&] {
        io->poll();
        return resumed.load();
      }));
      EXPECT_EQ(got, 5);
    }
  }
}

// A caller on an executor that several threads run may still be on its way to its wait when the work ends and
// wakes it: no wake is lost, and every outcome (a value, an exception of plain work) comes back whole, the
// exception still readable by its caller whatever the work's side lets go meanwhile.
TEST(ToTheEnd, NoWakeIsLostOnAnExecutorOfManyThreads) {
  Runner worker(2), callers(4);
  constexpr int kCalls = 400;
  std::atomic<int> sum{0}, thrown{0}, ended{0};
  auto call = [&](int i) -> asio::awaitable<void> {
    auto work = [i] {
      if (i % 10 == 0) throw std::runtime_error("refused");
      return i;
    };
    try {
      sum += co_await util::to_the_end(worker.executor(), std::move(work));
    } catch (const std::runtime_error& e) {
      if (std::string_view(e.what()) == "refused") ++thrown;
    }
    ++ended;
  };
  for (int i = 0; i < kCalls; ++i) asio::co_spawn(callers.io(), call(i), asio::detached);
  ASSERT_TRUE(eventually([&] { return ended.load() == kCalls; })) << ended.load() << " of " << kCalls << " ended";
  int expected = 0;
  for (int i = 0; i < kCalls; ++i) expected += i % 10 == 0 ? 0 : i;
  EXPECT_EQ(sum.load(), expected);
  EXPECT_EQ(thrown.load(), kCalls / 10);
}

}  // namespace
}  // namespace file_to_the_end_test
