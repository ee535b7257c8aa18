#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "child.hpp"
#include "log_core.hpp"
#include "util/atomic_log.hpp"
#include "util/log.hpp"

namespace {

// In a child: waits until the writer has taken every queued line, then gives it time to print them.
void let_writer_finish() {
  for (int i = 0; i < 100 && !util::log::detail::queue().empty(); ++i) ::usleep(50'000);
  ::usleep(300'000);
}

using util::log::Level;
using util::log::detail::LineQueue;

TEST(LineQueue, HoldsSixtyFourLinesInOrderAndRefusesTheSixtyFifth) {
  LineQueue<64> q;
  for (int i = 0; i < 65; ++i) {
    std::string line = "line " + std::to_string(i);
    EXPECT_EQ(q.push(line), i < 64) << i;
    if (i == 64) {
      EXPECT_EQ(line, "line 64");  // a refused line is left with the caller
    }
  }
  std::string out;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, "line " + std::to_string(i));
  }
  EXPECT_FALSE(q.pop(out));
  std::string again = "again";
  EXPECT_TRUE(q.push(again));
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(out, "again");
}

TEST(LineQueue, ManyProducersLoseNothingThatWasAcceptedAndKeepEachProducersOrder) {
  LineQueue<64> q;
  constexpr int kProducers = 4, kLines = 20000;
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(p) + ":" + std::to_string(i);
        if (q.push(line)) accepted.fetch_add(1);
      }
    });
  }
  std::vector<int> last(kProducers, -1);
  int taken = 0;
  std::string out;
  auto take_all = [&] {
    while (q.pop(out)) {
      const auto colon = out.find(':');
      const int p = std::stoi(out.substr(0, colon));
      const int i = std::stoi(out.substr(colon + 1));
      EXPECT_GT(i, last[p]);
      last[p] = i;
      ++taken;
    }
  };
  for (int spins = 0; spins < 1000000 && taken < kProducers * kLines / 8; ++spins) take_all();
  for (auto& t : producers) t.join();
  take_all();
  EXPECT_EQ(taken, accepted.load());
}

TEST(LogLine, FormatsLevelTargetAndMessage) {
  EXPECT_EQ(util::log::detail::format_line(Level::Info, "velmar", "finish init velmar"),
            "INFO velmar - finish init velmar\n");
  EXPECT_EQ(util::log::detail::format_line(Level::Warn, "", "x"), "WARN  - x\n");
  const std::pair<Level, const char*> names[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : names) EXPECT_EQ(util::log::level_name(level), name);
}

TEST(Logger, PrintsFromTheWriterThreadFilteredByLevelAndTarget) {
  const auto r = util_test::run_child([] {
    util::log::info("velmar", "before init");  // no logger yet: dropped
    atomic_log::init(3);
    atomic_log::init(5);  // a second installation changes nothing
    util::log::info("velmar", "finish init {}", "velmar");
    util::log::debug("velmar", "not at Info");
    util::log::trace("velmar", "not at Info");
    util::log::error(util::log::kRpcConnectionTarget, "dropped at any level");
    util::log::error(util::log::kSqlQueryTarget, "dropped at any level");
    util::log::error("jsonrpc_server::connection2", "a longer target is kept");
    util::log::warn("rt_thread", "failed to set_thread_priority: {}", 1);
    EXPECT_FALSE(atomic_log::logger().enabled(Level::Debug, "velmar"));
    EXPECT_TRUE(atomic_log::logger().enabled(Level::Info, "velmar"));
    let_writer_finish();
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "INFO velmar - finish init velmar\n"
            "ERROR jsonrpc_server::connection2 - a longer target is kept\n"
            "WARN rt_thread - failed to set_thread_priority: 1\n");
}

TEST(Logger, PrintsTheSixtyFourQueuedLinesAndLosesTheRest) {
  const auto r = util_test::run_child([] {
    auto& q = util::log::detail::queue();
    for (int i = 0; i < 65; ++i) {
      std::string line = util::log::detail::format_line(Level::Info, "t", std::to_string(i));
      (void)q.push(line);
    }
    atomic_log::init(3);
    let_writer_finish();
  });
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "INFO t - " + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Logger, UnwritableStandardOutputTakesThePanicPath) {
  const auto r = util_test::run_child([] {
    const int ro = ::open("/dev/null", O_RDONLY);
    ::dup2(ro, STDOUT_FILENO);
    atomic_log::init(3);
    util::log::info("t", "cannot be printed");
    ::sleep(10);
  });
  EXPECT_EQ(r.exit_code, 255);
}

}  // namespace
