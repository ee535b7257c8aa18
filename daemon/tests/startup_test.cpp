// The simulation switch file as start-up reads it, and the runtimes the process entry makes.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "daemon/startup.hpp"
#include "test_support/temp_root.hpp"
#include "util/thread.hpp"

namespace file_startup_test {
namespace {

TEST(SwitchSimu, Load) {
  test_support::TempRoot root;
  const auto dir = root.path() / "data/override/rc";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;  // nullptr: no file
    bool simu;
    std::vector<double> pose;
  };
  const Case cases[] = {
      {nullptr, false, {}},
      {R"({"simu": true, "pose": [0.1, -2, 3e-1]})", true, {0.1, -2, 0.3}},
      {R"({"pose": [1], "simu": false, "other": {"a": [1, 2]}})", false, {1}},
      {R"([true, [0.5, 1]])", true, {0.5, 1}},
      {R"({"simu": true, "pose": []})", true, {}},
      // Unreadable: the switch is off and the pose empty.
      {R"({"simu": "yes", "pose": [1]})", false, {}},
      {R"({"simu": true, "pose": [1, "x"]})", false, {}},
      {R"({"simu": true, "pose": [1]} trailing)", false, {}},
      {R"({"simu": true, )", false, {}},
      {"", false, {}},
      {"[true]", false, {}},
      {R"({"simu": true})", false, {}},  // both members are needed
      {R"({"simu": true, "pose": [], "simu": true})", false, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "simu.json");
    if (c.text) std::ofstream(dir / "simu.json") << c.text;
    const auto s = tavrin::SwitchSimu::load();
    EXPECT_EQ(s.simu, c.simu) << (c.text ? c.text : "(no file)");
    EXPECT_EQ(s.pose, c.pose) << (c.text ? c.text : "(no file)");
  }
}

TEST(IoPool, RunsWorkOnItsNamedThreadsAndJoinsThemWhenDropped) {
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> done{0};
  {
    tavrin::IoPool pool("pool-test", 2);
    // Two tasks that each wait for the other: they finish only on two threads of the pool at once.
    std::latch both(2);
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(pool.io(), [&] {
        both.arrive_and_wait();
        std::lock_guard l(m);
        names.insert(util::thread::current_name());
        ++done;
      });
    }
    while (done.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Dropped while its threads would run for ever (it holds work): the destructor stops the context and joins.
  }
  EXPECT_EQ(names, std::set<std::string>{"pool-test"});
}

}  // namespace
}  // namespace file_startup_test
