#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/pools.hpp"
#include "util/thread.hpp"

namespace file_pools_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::atomic<int> g_set_up{0};
// Two threads, and a set-up that counts its calls.
constinit util::ProcessPool g_pair{"pool-pair", 2, [] { g_set_up.fetch_add(1); }};
// Used only by the exit case, in a process of its own.
constinit util::ProcessPool g_at_exit{"pool-at-exit", 1};

TEST(ProcessPool, OnePoolOfItsSizeUnderItsNameWhoeverAsksFirst) {
  // Many threads ask for the pool at once, the first use among them.
  std::vector<asio::thread_pool*> seen(8);
  {
    std::latch start(static_cast<std::ptrdiff_t>(seen.size()));
    std::vector<std::jthread> askers;  // joined before `start` goes
    for (auto& s : seen) {
      askers.emplace_back([&start, &s] {
        start.arrive_and_wait();
        s = &g_pair.get();
      });
    }
  }
  for (asio::thread_pool* p : seen) EXPECT_EQ(p, &g_pair.get());
  EXPECT_EQ(g_set_up.load(), 1) << "the set-up runs once";

  // Two jobs that each wait for the other: they run at once, on two threads of the pool's name.
  std::latch both(2);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::vector<std::string> names;
  std::promise<void> p1, p2;
  for (std::promise<void>* p : {&p1, &p2}) {
    asio::post(g_pair.get(), [&, p] {
      both.arrive_and_wait();
      {
        const std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
        names.push_back(util::thread::current_name());
      }
      p->set_value();
    });
  }
  ASSERT_EQ(p1.get_future().wait_for(1min), std::future_status::ready);
  ASSERT_EQ(p2.get_future().wait_for(1min), std::future_status::ready);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(names, (std::vector<std::string>{"pool-pair", "pool-pair"}));
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// Work handed to a pool while the process ends: an exit handler registered before the pool's first use runs after
// the static destructors of everything built later, as a thread the process never stops may run while they do.
// The pool must still be there and run the work. In a fresh process (the death-test child is a new execution of
// this program), so that this is the pool's first use.
TEST(ProcessPool, RunsWorkHandedToItWhileTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          std::promise<void> ran;
          asio::post(g_at_exit.get(), [&ran] { ran.set_value(); });
          if (ran.get_future().wait_for(1min) != std::future_status::ready) std::_Exit(3);
          std::fputs("ran at exit\n", stderr);
        });
        std::promise<void> ran;
        asio::post(g_at_exit.get(), [&ran] { ran.set_value(); });
        ran.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "ran at exit");
}

}  // namespace
}  // namespace file_pools_test
