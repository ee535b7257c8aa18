// The simulation switch file as start-up reads it, the stores' directories it holds, and the runtimes the process
// entry makes.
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
#include "test_support/dir_holder.hpp"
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

/// Every path under `dir` (links not followed): what a start that holds without making must leave as it is.
std::set<std::string> tree(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// A store's directory another process holds ends the start, named with its holder, whether it is a store root or a
// database under one (a database that another daemon has open, reached through a link: such a daemon used to log
// that the store was not opened and serve without it, keeping no task and telling no caller); a holder that is not
// a daemon is named as such. Holding what exists writes nothing; once the holder has gone, the same holds are taken.
TEST(HoldStores, AStoreDirectoryAnotherProcessHoldsEndsTheStartNamingIt) {
  constexpr std::string_view kDaemon = ": another daemon runs on it, so this one does not start";
  struct Case {
    const char* dir;     // linked to a directory the other process holds
    const char* holder;  // the holder's name; none: this program's
    std::string_view why;
  };
  const Case cases[] = {
      {"data/data/rc/tmp_db/0", nullptr, kDaemon},
      {"data/user/db/1", nullptr, kDaemon},
      {"data/user/cfg", nullptr, kDaemon},
      {"data/data/rc/tmp_db/0", "locker",
       " (locker), which is not a daemon but holds its lock: this one does not start until it lets it go"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    test_support::TempRoot root;
    for (const char* made : {"data/user/db/0", "data/user/db/1", "data/user/cfg/0", "data/data/rc/arm_cfg/0",
                             "data/data/rc/tmp_db/0"}) {
      std::filesystem::create_directories(root.path() / made);
    }
    const auto theirs = test_support::temp_path("held-store-" + std::to_string(++n));
    std::filesystem::create_directories(theirs / "0");
    std::filesystem::remove_all(root.path() / c.dir);
    std::filesystem::create_directory_symlink(theirs, root.path() / c.dir);
    const auto before = tree(root.path());
    {
      test_support::DirHolder other(theirs, c.holder);
      ASSERT_TRUE(other.held());
      const auto refused = tavrin::hold_stores(false);
      ASSERT_FALSE(refused) << "a store directory another process holds was taken";
      EXPECT_EQ(refused.error(), "the store directory " + (root.path() / c.dir).string() + " of the data root " +
                                     root.path().string() + " is held by process " + std::to_string(other.pid()) +
                                     std::string(c.why));
      EXPECT_EQ(tree(root.path()), before) << "the refused holds wrote under the data root";
    }
    const auto held = tavrin::hold_stores(false);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->size(), 9u) << "the four roots and the five databases";
    EXPECT_EQ(tree(root.path()), before);
  }
}

// Before the data root is written, missing store roots are passed over and nothing is made; made, they are held.
TEST(HoldStores, MakesTheStoreRootsOnlyWhenAsked) {
  test_support::TempRoot root;
  std::filesystem::create_directories(root.path() / "data");
  ASSERT_TRUE(tavrin::hold_stores(false));
  EXPECT_EQ(tree(root.path()), std::set<std::string>{(root.path() / "data").string()});
  const auto held = tavrin::hold_stores(true);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->size(), 4u);
  for (const char* made : {"data/user/db", "data/user/cfg", "data/data/rc/arm_cfg", "data/data/rc/tmp_db"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / made)) << made;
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
