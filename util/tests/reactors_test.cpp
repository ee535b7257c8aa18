/*
 * Checks a set of io_contexts that each run on one named thread and are handed out as leases.
 * Taking a lease picks the context with the fewest leases, and dropping it lowers that count. Work
 * posted through a lease shows which thread runs it, what happens when a handler throws, and what
 * becomes of handlers still queued at destruction.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/reactors.hpp"
#include "util/thread.hpp"

namespace file_reactors_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// The name and id of the thread that runs `io`'s next handler.
std::pair<std::string, std::thread::id> runner_of(asio::io_context& io) {
  std::promise<std::pair<std::string, std::thread::id>> p;
  // The handler writes to a local promise; get() below blocks even after a failed wait, so the
  // promise stays in place until the handler has set it.
  asio::post(io, [&] { p.set_value({util::thread::current_name(), std::this_thread::get_id()}); });
  auto f = p.get_future();
  EXPECT_EQ(f.wait_for(1min), std::future_status::ready);
  return f.get();
}

TEST(Reactors, EachContextRunsOnOneThreadOfItsOwnUnderItsName) {
  struct Case {
    util::Reactors::Names names;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{util::Reactors::Names::Same, {"r-test", "r-test", "r-test"}},
                        Case{util::Reactors::Names::Numbered, {"r-test-1", "r-test-2", "r-test-3"}}}) {
    util::Reactors r("r-test", 3, c.names);
    ASSERT_EQ(r.size(), 3u);
    std::vector<util::Reactors::Lease> leases;
    std::vector<std::string> names;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 3; ++i) {
      // The leases are kept in the vector: if each were dropped at once, the contexts would tie
      // again and the first would be handed out three times.
      leases.push_back(r.take());
      // The same context runs on the same thread every time.
      const auto first = runner_of(leases.back().io());
      const auto second = runner_of(leases.back().io());
      EXPECT_EQ(first.second, second.second);
      EXPECT_NE(first.second, std::this_thread::get_id());
      names.push_back(first.first);
      ids.insert(first.second);
    }
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(ids.size(), 3u) << "three contexts, three threads";
  }
}

TEST(Reactors, TakeGivesTheContextServingTheFewestUntilItsLeaseIsDropped) {
  util::Reactors r("r-test", 3);
  auto a = r.take();
  auto b = r.take();
  auto c = r.take();
  EXPECT_NE(&a.io(), &b.io());
  EXPECT_NE(&b.io(), &c.io());
  EXPECT_NE(&a.io(), &c.io());
  // All serve one: the first again.
  std::optional<util::Reactors::Lease> d(r.take());
  EXPECT_EQ(&d->io(), &a.io());
  // Saved now, because b no longer holds the lease after the move.
  asio::io_context* const second = &b.io();
  {
    const util::Reactors::Lease moved = std::move(b);  // a moved lease counts once
  }
  // b's context now serves none.
  std::optional<util::Reactors::Lease> e(r.take());
  EXPECT_EQ(&e->io(), second);
  d.reset();
  // Dropping d leaves each context serving one (a, e and c), so the tie goes to the first again.
  EXPECT_EQ(&r.take().io(), &a.io());
}

TEST(Reactors, AnErrorOfAHandlerIsReportedAndTheThreadRunsOn) {
  std::atomic<int> errors{0};
  util::Reactors r("r-test", 1, util::Reactors::Names::Same, [&](const std::exception& e) {
    EXPECT_STREQ(e.what(), "handler failed");
    ++errors;
  });
  auto lease = r.take();
  const auto before = runner_of(lease.io());
  asio::post(lease.io(), [] { throw std::runtime_error("handler failed"); });
  // The context has a single thread and runs its handlers in order, so an answer here means the
  // throwing handler is done and its error counted.
  const auto after = runner_of(lease.io());
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(before.second, after.second);
}

TEST(Reactors, DestroyingJoinsTheThreadsAndDropsThePendingWork) {
  std::atomic<bool> ran{false};
  auto kept = std::make_shared<int>(0);
  std::optional<util::Reactors::Lease> outlives;
  {
    util::Reactors r("r-test", 1);
    outlives.emplace(r.take());
    // Blocks the thread until the object is being destroyed, then leaves work behind that never runs.
    std::promise<void> started;
    asio::post(outlives->io(), [&] {
      started.set_value();
      // Gives the test time to leave the block, so that the inner post happens during the
      // destruction.
      std::this_thread::sleep_for(100ms);
      // Holds a copy of kept, so the use count falls back to 1 only when this handler is
      // destroyed.
      asio::post(outlives->io(), [&ran, kept] { ran = true; });
    });
    // Without this wait the destruction could begin before the outer handler has started.
    started.get_future().wait();
  }
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(kept.use_count(), 1) << "the pending handler was destroyed with its context";
  outlives.reset();  // a lease dropped after its object is harmless
}

}  // namespace
}  // namespace file_reactors_test
