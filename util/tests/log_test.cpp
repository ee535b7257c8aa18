#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "child.hpp"
#include "log_core.hpp"
#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"
#include "util/atomic_log.hpp"
#include "util/log.hpp"
#include "util/log_yielding.hpp"

namespace file_log_test {
namespace {

// In a child: waits until the writer has taken every queued line, then gives it time to print them.
void let_writer_finish() {
  for (int i = 0; i < 100 && !util::log::detail::queue().empty(); ++i) ::usleep(50'000);
  ::usleep(300'000);
}

using util::log::Level;
using util::log::detail::LineQueue;

// Queues one record as util::log::yielding (`yielding`) or util::log::log queue it, whether or not the writer runs.
void queue_record(Level level, std::string_view target, bool yielding, const std::string& message) {
  util::log::detail::Record rec;
  const bool begun = yielding ? util::log::detail::begin_yielding_record(level, target, rec)
                              : util::log::detail::begin_record(level, target, rec);
  if (!begun) return;
  std::memcpy(rec.message, message.data(), message.size());
  util::log::detail::end_record(rec, message.size());
}

TEST(LineQueue, HoldsSixtyFourLinesInOrderAndRefusesTheSixtyFifth) {
  LineQueue<64, 32> q;
  for (int i = 0; i < 65; ++i) EXPECT_EQ(q.push("line " + std::to_string(i)), i < 64) << i;
  std::string out;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, "line " + std::to_string(i));
  }
  EXPECT_FALSE(q.pop(out));
  EXPECT_TRUE(q.push("again"));
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(out, "again");
}

TEST(LineQueue, AClaimThatGivesWayLeavesTheSlotsItKeepsFree) {
  LineQueue<8, 32> q;
  LineQueue<8, 32>::Claim c;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(q.claim(c, 4)) << i;
    q.commit(c, 0);
  }
  EXPECT_FALSE(q.claim(c, 4));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.push("other " + std::to_string(i))) << i;
  EXPECT_FALSE(q.push("full"));
  // Freed slots serve both again, as long as the ones kept free stay free.
  std::string out;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.pop(out));
  EXPECT_TRUE(q.claim(c, 4));
  q.commit(c, 0);
  EXPECT_FALSE(q.claim(c, 4));
  EXPECT_TRUE(q.push("other"));
}

TEST(LineQueue, ConsumerWaitsForAClaimedSlotWithoutHoldingUpOtherProducers) {
  LineQueue<4, 32> q;
  LineQueue<4, 32>::Claim slow;
  ASSERT_TRUE(q.claim(slow));
  EXPECT_TRUE(q.push("later"));  // a second producer is not held up
  std::string out;
  EXPECT_FALSE(q.pop(out));  // the oldest slot is still being written
  std::memcpy(slow.text, "first", 5);
  q.commit(slow, 5);
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(out, "first");
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(out, "later");
  // A slot committed empty (a record that could not be formatted) is taken and yields nothing.
  ASSERT_TRUE(q.claim(slow));
  q.commit(slow, 0);
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(q.empty());
}

TEST(LineQueue, ManyProducersLoseNothingThatWasAcceptedAndKeepEachProducersOrder) {
  LineQueue<64, 32> q;
  constexpr int kProducers = 4, kLines = 20000;
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kLines; ++i) {
        if (q.push(std::to_string(p) + ":" + std::to_string(i))) accepted.fetch_add(1);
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
  using util::log::detail::format_line;
  EXPECT_EQ(format_line(Level::Info, "velmar", "finish init velmar"), "INFO velmar - finish init velmar\n");
  EXPECT_EQ(format_line(Level::Warn, "", "x"), "WARN  - x\n");
  EXPECT_EQ(format_line(Level::Warn, "t", ""), "WARN t - \n");
  const std::pair<Level, const char*> names[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : names) EXPECT_EQ(util::log::level_name(level), name);
}

TEST(LogLine, LongLinesAreCutToTheSlotWithAMarkerAndNeverSplitACharacter) {
  using util::log::kCutMarker;
  using util::log::kLineBytes;
  using util::log::detail::format_line;
  const std::string prefix = "INFO t - ";
  const std::size_t room = kLineBytes - prefix.size() - 1;
  // Exactly fitting: kept whole.
  const std::string fits(room, 'a');
  EXPECT_EQ(format_line(Level::Info, "t", fits), prefix + fits + "\n");
  // One byte more: cut, marked, and still one slot long.
  const std::string over(room + 1, 'a');
  const std::string cut = format_line(Level::Info, "t", over);
  EXPECT_EQ(cut.size(), kLineBytes);
  EXPECT_EQ(cut, prefix + std::string(room - kCutMarker.size(), 'a') + std::string(kCutMarker) + "\n");
  // The cut falls inside a two-byte character ("é"): the whole character goes.
  const std::size_t keep = room - kCutMarker.size();
  std::string accented(keep - 1, 'a');
  for (int i = 0; i < 20; ++i) accented += "\xC3\xA9";
  const std::string cut2 = format_line(Level::Info, "t", accented);
  EXPECT_EQ(cut2, prefix + std::string(keep - 1, 'a') + std::string(kCutMarker) + "\n");
  // A target that would crowd out the message is cut to leave half of the line.
  const std::string huge_target(3 * kLineBytes, 't');
  const std::string line = format_line(Level::Error, huge_target, "message");
  EXPECT_EQ(line.size(), kLineBytes / 2 + std::string_view("message\n").size());
  EXPECT_TRUE(line.ends_with(" - message\n"));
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
    for (int i = 0; i < 65; ++i) (void)q.push(util::log::detail::format_line(Level::Info, "t", std::to_string(i)));
    atomic_log::init(3);
    let_writer_finish();
  });
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "INFO t - " + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, expected);
}

// One client's calls, each leaving a record about a millisecond after the one before: far more records than the
// queue holds come in while the writer would sleep, and each is printed.
TEST(Logger, ASteadyStreamOfRecordsFasterThanTheWritersPauseLosesNothing) {
  constexpr int kRecords = 300;
  const auto r = util_test::run_child([] {
    atomic_log::init(3);
    for (int i = 0; i < kRecords; ++i) {
      util::log::info("cmd", "set_item({})", i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    let_writer_finish();
  });
  std::string expected;
  for (int i = 0; i < kRecords; ++i) expected += "INFO cmd - set_item(" + std::to_string(i) + ")\n";
  EXPECT_EQ(r.out, expected);
}

// A flood of records that give way takes half of the queue at most; the others keep the rest.
TEST(Logger, RecordsThatGiveWayLeaveHalfOfTheQueueToTheOthers) {
  const auto r = util_test::run_child([] {
    // Queued before the writer runs.
    for (int i = 0; i < 100; ++i) queue_record(Level::Warn, "flood", true, "refused " + std::to_string(i));
    for (int i = 0; i < 40; ++i) queue_record(Level::Info, "cmd", false, "call " + std::to_string(i));
    atomic_log::init(3);
    let_writer_finish();
  });
  std::string expected;
  for (std::size_t i = 0; i < util::log::detail::kKeptForOthers; ++i) expected += "WARN flood - refused " + std::to_string(i) + "\n";
  for (std::size_t i = 0; i < util::log::detail::kQueueLines - util::log::detail::kKeptForOthers; ++i)
    expected += "INFO cmd - call " + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, expected);
}

// While a test keeps the lines, a record that finds the queue full, or gives way, waits in the overflow, and one
// logged while the overflow holds lines goes behind them; the writer's passes print every line in the order logged,
// without a heap allocation or a wait on the logging side. Once nothing keeps them, a full queue loses the line
// again, and counts it. The passes are made by hand here (no writer thread), so every step is seen.
TEST(Logger, KeptLinesAreAllPrintedInTheOrderLogged) {
  const auto r = util_test::run_child([] {
    std::string scratch;
    const auto drain = [&] {
      while (util::log::detail::drain_pass(STDOUT_FILENO, scratch).value_or(false)) {
      }
    };
    std::size_t touched = 0;
    (void)util::log::detail::queue();  // made on first use
    {
      atomic_log::KeepLines keep;
      {
        test_support::NoAllocScope heap;
        test_support::NoWaitScope waits;
        // Every third one gives way: from the 33rd on they find less than half of the queue free.
        for (int i = 0; i < 100; ++i) queue_record(Level::Info, "t", i % 3 == 0, std::to_string(i));
        touched = heap.allocations() + heap.frees() + waits.waits();
      }
      // One pass: the 33 lines of the queue, then 64 of the 67 in the overflow.
      (void)util::log::detail::drain_pass(STDOUT_FILENO, scratch);
      queue_record(Level::Info, "t", false, "100");  // the queue is empty, the overflow is not
      drain();
    }
    const std::uint64_t lost_while_kept = atomic_log::lost_lines();
    for (int i = 0; i < 65; ++i) queue_record(Level::Info, "t", false, "late " + std::to_string(i));
    drain();
    std::printf("lost %llu then %llu, touched %zu\n", static_cast<unsigned long long>(lost_while_kept),
                static_cast<unsigned long long>(atomic_log::lost_lines()), touched);
  });
  std::string expected;
  for (int i = 0; i <= 100; ++i) expected += "INFO t - " + std::to_string(i) + "\n";
  for (int i = 0; i < 64; ++i) expected += "INFO t - late " + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, expected + "lost 0 then 1, touched 0\n");
}

TEST(Logger, ALogCallNeitherAllocatesNorWaitsAndCutsWhatDoesNotFit) {
  const auto r = util_test::run_child([] {
    atomic_log::init(3);
    const std::string big(3 * util::log::kLineBytes, 'x');
    std::size_t heap = 0, waits = 0;
    {
      test_support::NoAllocScope heap_guard;
      test_support::NoWaitScope wait_guard;
      util::log::info("rt", "cycle {} took {:.3f} ms on {}", 42, 1.25, std::string_view("ecat"));
      util::log::warn("rt", "{}", big);
      util::log::write(Level::Error, "rt", big);
      heap = heap_guard.allocations() + heap_guard.frees();
      waits = wait_guard.waits();
    }
    util::log::info("rt", "heap {} waits {}", heap, waits);
    let_writer_finish();
  });
  const std::string cut_warn = util::log::detail::format_line(Level::Warn, "rt", std::string(3 * util::log::kLineBytes, 'x'));
  const std::string cut_error = util::log::detail::format_line(Level::Error, "rt", std::string(3 * util::log::kLineBytes, 'x'));
  EXPECT_TRUE(cut_warn.ends_with(std::string(util::log::kCutMarker) + "\n"));
  EXPECT_EQ(r.out, "INFO rt - cycle 42 took 1.250 ms on ecat\n" + cut_warn + cut_error + "INFO rt - heap 0 waits 0\n");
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
}  // namespace file_log_test
