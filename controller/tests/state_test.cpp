// Command states: text forms, the state cell's writes, drops, receivers and waiting.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "controller/cmd/reply.hpp"
#include "controller/cmd/reply_async.hpp"
#include "controller/cmd/state.hpp"
#include "controller/cmd/state_async.hpp"
#include "test_support/log_capture.hpp"
#include "guards.hpp"
#include "test_support/temp_root.hpp"

namespace file_state_test {
namespace {

using namespace ::controller::cmd::state;
using Kind = CmdError::Kind;
using namespace std::chrono_literals;

// Polls f every 5 ms on the calling thread. The condition is tested before the time, so one that
// becomes true during the last sleep still counts.
bool ends_within_20s(const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CmdStateText, NamesAndErrors) {
  // Joints are stored from 0 and printed from 1: index 0 reads "joint 1" and index 2 reads "joint
  // 3". The Cartesian limit has its own marker in place of an index, and a sample number is
  // printed only where one was given.
  const struct {
    CmdState state;
    std::string_view text;
  } cases[] = {
      {CmdState::init(), "Init"},
      {CmdState::running(), "Running"},
      {CmdState::success(), "Success"},
      {CmdState::ignored(), "Ignored"},
      {CmdState::faild(Kind::Timeout), "Faild(Timeout)"},
      {CmdState::faild(Kind::ClawUninit), "Faild(ClawUninit)"},
      {CmdState::faild(Kind::MemoryOverflow), "Faild(MemoryOverflow)"},
      {CmdState::faild(CmdError::kdl("set_limit", -1)), "Faild(KdlErr(\"set_limit\", -1))"},
      {CmdState::faild(CmdError::io(io_kind_from_errno(ENOENT))), "Faild(IoErr(NotFound))"},
      {CmdState::faild(Kind::Stopped), "Faild(Stopped)"},
      {CmdState::faild(Kind::Stopping), "Faild(Stopping)"},
      {CmdState::faild(CmdError::below_planned({"max_v", 0, 1.0, 3.14})),
       "Faild(BelowPlanned(\"max_v of joint 1 is 1, below the 3.14 a pending move was planned with\"))"},
      {CmdState::faild(CmdError::below_planned({"max_v / eq_radius", LimitBelow::kCartesianLimit, 2.0, 20.0})),
       "Faild(BelowPlanned(\"max_v / eq_radius of the Cartesian limit is 2, below the 20 a pending move was planned "
       "with\"))"},
      {CmdState::faild(CmdError::beyond_limit("the target", {0, 2.5, 2.0})),
       "Faild(BeyondLimit(\"joint 1 of the target is 2.5, beyond its limit 2\"))"},
      {CmdState::faild(CmdError::beyond_limit("sample", {2, -3.0, -2.79}, 12)),
       "Faild(BeyondLimit(\"joint 3 of sample 12 is -3, beyond its limit -2.79\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.state).view(), c.text);
  // Error kinds keep their declaration numbers.
  EXPECT_EQ(static_cast<int>(Kind::InvalidData), 0);
  EXPECT_EQ(static_cast<int>(Kind::KdlErr), 13);
  EXPECT_EQ(static_cast<int>(Kind::Unknown), 16);
  EXPECT_EQ(static_cast<int>(Kind::BeyondLimit), 17);
  EXPECT_EQ(static_cast<int>(Kind::Stopped), 18);
  EXPECT_EQ(static_cast<int>(Kind::Stopping), 20);
  // Two refusals for a pending motion compare by what they name.
  EXPECT_NE(CmdError::below_planned({"max_v", 0, 1.0, 3.14}), CmdError::below_planned({"max_a", 0, 1.0, 3.14}));
  // The numbers of a refusal stay readable as values, not only as part of its text.
  EXPECT_EQ(CmdError::below_planned({"max_v", 0, 1.0, 3.14}).below().planned, 3.14);
  // Two samples of one trajectory are two targets.
  EXPECT_NE(CmdError::beyond_limit("sample", {0, 2.5, 2.0}, 2), CmdError::beyond_limit("sample", {0, 2.5, 2.0}, 3));
}

// A refusal comes through the cell whole: what it names, the sample's number, the joint, its value and limit.
TEST(CmdStateCell, ARefusalBeyondTheLimitsReadsBackWhole) {
  // The extremes are deliberate: 1e300 would not survive a narrowing to float, and 4000000000 lies
  // above the largest signed 32-bit number, 2147483647.
  for (const auto& e : {CmdError::beyond_limit("pose_via", {5, 1e300, 2.79}),
                        CmdError::beyond_limit("sample", {1, -3.5, -2.79}, 4000000000u)}) {
    auto [tx, rx] = new_state_cell();
    tx.set_state(CmdState::faild(e));
    EXPECT_EQ(rx.cur_state(), CmdState::faild(e)) << text(rx.cur_state()).view();
    EXPECT_EQ(beyond_text(rx.cur_state().error()).view(), beyond_text(e).view());
  }
}

TEST(CmdStateCell, FreshReceiverSeesInitAndNoErrGivesItBack) {
  auto [tx, rx] = new_state_cell();
  EXPECT_EQ(rx.cur_state(), CmdState::init());
  // no_err consumes the receiver. It gives the receiver back while the state is neither a failure
  // nor ignored, and otherwise gives the state itself. Init passes here, and Success passes below.
  auto r = std::move(rx).no_err();
  ASSERT_TRUE(std::holds_alternative<CmdStateReceiver>(r));
  tx.set_state(CmdState::success());
  auto r2 = std::move(std::get<CmdStateReceiver>(r)).no_err();
  EXPECT_TRUE(std::holds_alternative<CmdStateReceiver>(r2));
}

TEST(CmdStateCell, NoErrGivesFailuresAndIgnoredAndReleases) {
  for (const CmdState s : {CmdState::faild(Kind::ClawUninit), CmdState::ignored()}) {
    auto [tx, rx] = new_state_cell();
    tx.set_state(s);
    auto r = std::move(rx).no_err();
    ASSERT_TRUE(std::holds_alternative<CmdState>(r));
    EXPECT_EQ(std::get<CmdState>(r), s);
    // The receiver was used up inside no_err, so the sender sees none left even though the result
    // is still in scope.
    EXPECT_FALSE(tx.has_receiver());  // released
  }
}

TEST(CmdStateCell, WritesWithoutReceiverAreLoggedExceptSuccess) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  // The capture has to be settled before the writes, since the checks below depend on which lines
  // it holds.
  ASSERT_TRUE(log.settle());
  auto [tx, rx] = new_state_cell();
  { auto gone = std::move(rx); }
  // Success is written before the failure, so once the line for the Timeout has arrived, a line
  // for Success would have been there as well and its absence means something.
  tx.set_state(CmdState::success());
  tx.set_state(CmdState::faild(Kind::Timeout));
  EXPECT_TRUE(log.wait_for("INFO controller::cmd::state - state no receiver: Faild(Timeout)."));
  EXPECT_EQ(log.text().find("state no receiver: Success"), std::string::npos);
  EXPECT_EQ(tx.cur_state(), CmdState::init());  // the write had no effect
}

TEST(CmdStateCell, DroppingAnUnfinishedSenderIgnoresTheCommand) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto [tx, rx] = new_state_cell();
  tx.set_state(CmdState::running());
  // Reads Running first, so the waiter finds nothing new and has to wait for the drop.
  ASSERT_EQ(rx.recv(), CmdState::running());
  // The thread works on rx itself through a pointer, not on a copy, and the test leaves rx alone
  // until the join.
  std::thread waiter([&, r = &rx] {
    EXPECT_EQ(r->recv(), CmdState::ignored());
    // The ignored state is delivered once. After it there is nothing new and no sender that could
    // write more, so recv returns empty instead of waiting forever.
    EXPECT_EQ(r->recv(), std::nullopt);
  });
  // Gives the waiter time to block, so that the drop has to wake it. If it is late, the results
  // are the same.
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(tx); }
  waiter.join();
  EXPECT_TRUE(log.wait_for("WARN controller::cmd::state - CmdState Running droped"));
}

TEST(CmdStateCell, DroppingAFinishedSenderChangesNothing) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto [tx, rx] = new_state_cell();
  tx.set_state(CmdState::success());
  EXPECT_EQ(rx.recv(), CmdState::success());
  { auto dropped = std::move(tx); }
  // Nothing new can come once the sender is gone, so recv returns empty, while cur_state still
  // gives the last state written.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.cur_state(), CmdState::success());
  // The absence of a line cannot be waited for, so a stray one is given 50 ms to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.text().find("droped"), std::string::npos);
}

TEST(CmdStateCell, DroppedSenderWithoutReceiversLogsNothingAndFreesTheCell) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  {
    auto [tx, rx] = new_state_cell();
    tx.set_state(CmdState::running());
  }  // rx goes first (declaration order reversed), then tx finds no receiver: nothing to report
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.text().find("droped"), std::string::npos);
}

TEST(CmdStateCell, ReceiversSeeOnlyTheLatestAndCopiesKeepTheirMark) {
  auto [tx, rx] = new_state_cell();
  // Both writes come before the first read. The cell keeps one state and no queue, so Running is
  // never delivered.
  tx.set_state(CmdState::running());
  tx.set_state(CmdState::faild(Kind::PowerOff));
  CmdStateReceiver copy = rx;  // mark 0, like rx
  EXPECT_EQ(rx.recv(), CmdState::faild(Kind::PowerOff));
  EXPECT_EQ(copy.recv(), CmdState::faild(Kind::PowerOff));
  EXPECT_EQ(rx.recv_for(20), std::nullopt);  // nothing new, sender alive: times out
  CmdStateReceiver late = rx;                // starts at rx's mark
  EXPECT_EQ(late.recv_for(20), std::nullopt);
}

TEST(CmdStateCell, WritingNeverAllocates) {
  auto [tx, rx] = new_state_cell();
  // The guard starts after the cell has been created, so only the writes are measured. The second
  // one carries an error with a text and a number, which must fit in the cell as well.
  test_support::NoAllocScope guard;
  tx.set_state(CmdState::running());
  tx.set_state(CmdState::faild(CmdError::kdl("init", -3)));
  EXPECT_TRUE(guard.clean());
  EXPECT_EQ(rx.cur_state(), CmdState::faild(CmdError::kdl("init", -3)));
}

TEST(CmdStateCell, ConcurrentReadersNeverSeeATornValue) {
  auto [tx, rx] = new_state_cell();
  std::atomic<bool> stop{false};
  // The thread reads through its own copy of the receiver. States that are not failures are
  // skipped, because it may run before the first write and see Init.
  std::thread reader([&, r = rx] {
    while (!stop.load()) {
      const CmdState s = r.cur_state();
      if (s.is_faild()) {
        // Each written error is one of the two below, whole.
        const bool a = s.error() == CmdError::kdl("a", 1);
        const bool b = s.error() == CmdError::kdl("b", 2);
        EXPECT_TRUE(a || b);
      }
    }
  });
  // Odd rounds write ("a", 1) and even ones ("b", 2). A read mixing two writes would give a pair
  // such as ("a", 2), which matches neither.
  for (int i = 0; i < 20000; ++i) tx.set_state(CmdState::faild(i % 2 ? CmdError::kdl("a", 1) : CmdError::kdl("b", 2)));
  stop = true;
  reader.join();
}

TEST(CmdStateAsync, CoroutineReceivesUntilFinal) {
  boost::asio::io_context io;
  auto [tx, rx] = new_state_cell();
  auto fut = boost::asio::co_spawn(io, recv_final(rx), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  // The pauses let the coroutine start waiting before each write. Running wakes it without ending
  // it, and only Success completes the future.
  std::this_thread::sleep_for(20ms);
  tx.set_state(CmdState::running());
  std::this_thread::sleep_for(20ms);
  tx.set_state(CmdState::success());
  EXPECT_EQ(fut.get(), CmdState::success());
  runner.join();
}

// The shape of a front end's command wait: a call on a strand of a shared pool waits for its command's end, then
// for a second command's, while its deadline (a timer on the same strand) cancels it and another thread finishes
// the commands, all at about the same time. Every call ends exactly once, whichever comes first.
TEST(CmdStateAsync, CancelledWaitsEndOnceWhateverComesFirst) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Keeps the pool's run calls from returning whenever no call happens to be pending.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  // The three delays below repeat every 40, 50 and 30 calls. Their least common multiple is 600,
  // so no combination of delays occurs twice.
  constexpr int kCalls = 600;
  std::atomic<int> ended{0}, twice{0};
  std::vector<std::thread> finishers;
  for (int k = 0; k < kCalls; ++k) {
    auto [tx1, rx1] = new_state_cell();
    auto [tx2, rx2] = new_state_cell();
    // Shared by the coroutine, the deadline's handler and the completion handler. Each holds a
    // shared_ptr, so the timer and the signal live until the last of them is done.
    struct Call {
      Call(asio::any_io_executor ex) : deadline(ex) {}
      asio::steady_timer deadline;
      asio::cancellation_signal cancel;
      std::atomic<bool> done{false};
    };
    // The timer, the cancellation and the coroutine all run on this strand, because neither a
    // timer nor a cancellation signal may be used from several threads at once.
    auto strand = asio::make_strand(io.get_executor());
    auto call = std::make_shared<Call>(strand);
    // The lambda captures nothing and takes everything by value. Its parameters are kept in the
    // coroutine's frame, so the coroutine does not depend on the lambda object, which may be gone
    // before it ends.
    auto body = [](CmdStateReceiver a, CmdStateReceiver b, std::shared_ptr<Call> c) -> asio::awaitable<void> {
      (void)c;
      for (;;) {
        // An empty result means that the sender is gone, and it ends the loop just as a final
        // state does.
        const auto s = co_await recv(a);
        if (!s || s->is_final()) break;
      }
      (void)co_await recv_final(b);
    };
    asio::post(strand, [&, strand, call, a = std::move(rx1), b = std::move(rx2), body, k]() mutable {
      // Deadlines run from 0 to 1950 microseconds and the first command ends after 0 to 1813, so
      // either can come first. For call 45 the deadline is 250, the first command ends after about
      // 1665 and the second about 345 later.
      call->deadline.expires_after(std::chrono::microseconds(50 * (k % 40)));
      call->deadline.async_wait([call](boost::system::error_code ec) {
        // An error code means that the timer was cancelled because the call had already ended, and
        // then there is nothing left to cancel.
        if (!ec) call->cancel.emit(asio::cancellation_type::terminal);
      });
      // Even a deadline of 0 cannot fire before the coroutine is spawned and its slot connected:
      // the timer's handler needs the strand, which this handler occupies until it returns.
      asio::co_spawn(strand, body(std::move(a), std::move(b), call),
                     asio::bind_cancellation_slot(call->cancel.slot(), [&, call](std::exception_ptr) {
                       // exchange returns the previous value, so a second completion of the same
                       // call is counted in twice. The exception argument is ignored, as a
                       // cancelled call and a finished one both count as ended.
                       if (call->done.exchange(true)) ++twice;
                       // Releases the timer's handler, and with it its hold on the call, without
                       // waiting for the deadline.
                       call->deadline.cancel();
                       ++ended;
                     }));
    });
    finishers.emplace_back([t1 = std::move(tx1), t2 = std::move(tx2), k]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(37 * (k % 50)));
      t1.set_state(CmdState::running());
      t1.set_state(CmdState::success());
      std::this_thread::sleep_for(std::chrono::microseconds(23 * (k % 30)));
      t2.set_state(CmdState::success());
    });
    // Limits the number of finisher threads alive at once to 32.
    if (finishers.size() >= 32) {
      for (auto& t : finishers) t.join();
      finishers.clear();
    }
  }
  for (auto& t : finishers) t.join();
  // The finishers being done does not mean that the calls are: their completions still have to run
  // on the pool.
  EXPECT_TRUE(ends_within_20s([&] { return ended.load() == kCalls; }));
  EXPECT_EQ(twice.load(), 0);
  // Only after this can the run calls return, so joining the pool first would hang.
  work.reset();
  for (auto& t : pool) t.join();
}

TEST(Oneshot, ValueSenderGoneAndReceiverGone) {
  using ::controller::cmd::reply::oneshot;
  {
    auto [tx, rx] = oneshot<std::uint32_t>();
    std::thread t([s = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      // send reports whether a receiver was there to take the value. Here one is already waiting,
      // and the last case but one shows the refusal.
      EXPECT_TRUE(s.send(7));
    });
    EXPECT_EQ(rx.recv(), 7u);
    t.join();
  }
  {
    auto [tx, rx] = oneshot<std::uint32_t>();
    { auto gone = std::move(tx); }
    // A sender dropped without a value ends the wait with an empty result instead of leaving the
    // receiver blocked.
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<std::uint32_t>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {
    boost::asio::io_context io;
    auto [tx, rx] = oneshot<double>();
    // The same channel awaited from a coroutine: the value sent from this thread resumes it on the
    // runner's thread, and the future hands it back here.
    auto fut = boost::asio::co_spawn(io, ::controller::cmd::reply::recv(rx), boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send(2.5));
    EXPECT_EQ(fut.get(), 2.5);
    runner.join();
  }
}

}  // namespace
}  // namespace file_state_test
