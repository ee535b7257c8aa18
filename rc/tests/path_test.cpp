// The command path: the trailing zero Sleep, how long a call waits, a closed queue, the recording of command
// lines into the issuing task, and serial numbers under concurrent callers.
#include <gtest/gtest.h>

#include <future>

#include "controller/cmd/command.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_path_test {
namespace {

using namespace std::chrono_literals;
using controller::cmd::cmd::Cmd;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
namespace mc = controller::cmd::motion::mc;
namespace ev = task::event::ev;

// The handlers below tell this command from its zero Sleep by variant index: SystemCmd is index 1,
// CommonCmd index 0. A power_off of another kind would slip past them and be answered with the
// fake's plain success.
Cmd power_off() { return controller::cmd::SystemCmd{controller::cmd::system::PowerOff{}}; }

TEST(CommandPath, CommandIsFollowedByAZeroSleep) {
  FakeRobot f;
  const Robot robot{*f.rc};
  auto rx = run(robot.exec_cmd(power_off(), true));
  EXPECT_EQ(rx.cur_state(), CmdState::success());
  const auto texts = f.controller.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "SystemCmd(PowerOff)");
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the printed duration open.
  EXPECT_EQ(texts[1].rfind("CommonCmd(Sleep(", 0), 0u) << texts[1];
  const auto sn = f.controller.serials();
  EXPECT_NE(sn[0], sn[1]);
}

TEST(CommandPath, WaitFinishDecidesHowLongTheCallWaits) {
  FakeRobot f;
  // Returning false leaves the command to the fake, which ends it with success; returning true
  // means the handler has dealt with it. The lambda holds f by reference, so it must not outlive
  // this test's fake.
  f.controller.set_handler([&](auto& c) {
    if (c.cmd().index() != 1) return false;  // the zero Sleeps end at once
    // The state has to be set before the move below, because c must not be used once it has been
    // given to hold.
    c.set_state(CmdState::running());
    f.controller.hold(std::move(c));
    return true;
  });
  const Robot robot{*f.rc};
  // Taken is enough: the call returns while the command runs.
  auto taken = run(robot.exec_cmd(power_off(), false));
  EXPECT_EQ(taken.cur_state(), CmdState::running());
  // The call may return as soon as running is visible, which is before hold has stored the
  // command, so the count is polled rather than read once.
  ASSERT_TRUE(rc_test::eventually([&] { return f.controller.held() == 1; }));
  f.controller.release_held(CmdState::success());
  // The receiver follows the command after the call has returned: the same object that read
  // running now reads success.
  EXPECT_EQ(taken.cur_state(), CmdState::success());

  // Finished: the call returns only once the controller has ended the command.
  auto finished = std::async(std::launch::async, [&] { return run(robot.exec_cmd(power_off(), true)).cur_state(); });
  // Held, not only seen: a release before the hold would leave the command unanswered for ever.
  ASSERT_TRUE(rc_test::eventually([&] { return f.controller.held() == 1; }));
  // One PowerOff for each of the two exec_cmd calls so far; names() leaves out the zero Sleeps
  // that texts() lists.
  EXPECT_EQ(f.controller.names().size(), 2u);
  // A zero wait only asks whether the future is ready. The answer can be timeout only because the
  // task was started with launch::async; a deferred one would report deferred.
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
  // A failure rather than success, so that the state read below can come only from this release
  // and not from a default answer.
  f.controller.release_held(CmdState::faild(CmdError::Kind::Timeout));
  EXPECT_EQ(finished.get(), CmdState::faild(CmdError::Kind::Timeout));
}

TEST(CommandPath, CommandFinishedBeforeTheCallLooksReturnsAtOnce) {
  FakeRobot f;
  const Robot robot{*f.rc};
  // With no handler set, the fake ends the command by itself, possibly before exec_cmd starts to
  // look. Both kinds of wait must notice a state that is already final; one that reacted only to
  // later changes would hang here.
  for (const bool wait_finish : {false, true}) {
    auto rx = run(robot.exec_cmd(power_off(), wait_finish));
    EXPECT_EQ(rx.cur_state(), CmdState::success());
  }
}

TEST(CommandPath, ClosedQueueEndsAsIgnored) {
  FakeRobot f;
  const std::filesystem::path log_file = test_support::temp_path("rc_closed_queue.log");
  // The capture has to exist before the call, since the lines checked below are written while the
  // call runs.
  test_support::LogCapture log(log_file);
  f.controller.close();
  const Robot robot{*f.rc};
  const auto r = run(robot.on());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cmd error: Ignored");
  EXPECT_EQ(r.error().debug(), "Cmd(Ignored)");
  ASSERT_TRUE(log.wait_for("CmdState Init droped"));
  ASSERT_TRUE(rc_test::eventually([&] {
    const std::string t = log.text();
    std::size_t n = 0;
    // Each search starts one character past the last hit, so every occurrence is counted once and
    // the loop ends at npos.
    for (auto p = t.find("Failed to send command."); p != std::string::npos; p = t.find("Failed to send command.", p + 1)) ++n;
    return n == 2;  // the command and its zero Sleep
  }));
  std::filesystem::remove(log_file);
}

TEST(CommandPath, ControllerVerdictBecomesTheCmdError) {
  struct Case {
    CmdState state;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CmdState::faild(CmdError::Kind::HardEstop), "cmd error: Faild(HardEstop)", "Cmd(Faild(HardEstop))"},
      {CmdState::faild(CmdError::kdl("init", -2)), "cmd error: Faild(KdlErr(\"init\", -2))",
       "Cmd(Faild(KdlErr(\"init\", -2)))"},
      {CmdState::ignored(), "cmd error: Ignored", "Cmd(Ignored)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    FakeRobot f;
    f.controller.set_handler([&](auto& cmd) {
      // Only the system command gets the verdict. Its zero Sleep falls through and succeeds, so
      // the error that on() returns can only stem from the command itself.
      if (cmd.cmd().index() != 1) return false;
      cmd.set_state(c.state);
      return true;
    });
    const auto r = run(Robot{*f.rc}.on());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().debug(), c.debug);
  }
}

// Recording: a command fails on purpose; the block it was recorded in then ends Fail, while a block that holds
// only the (successful) zero Sleep ends Success.
struct RecordCase {
  const char* name;
  // A factory and not a finished Cmd, because each case needs two: one is given to is_recorded,
  // the other is run by block_result.
  std::function<Cmd()> make;
  // Also decides the expected block state: true gives FAIL, false gives SUCCESS.
  bool recorded;
};

std::vector<RecordCase> record_cases() {
  using namespace controller::cmd;
  // The cases below capture this lambda by value, since they are called after record_cases has
  // returned and a reference would dangle.
  auto motion = [](MotionCmd m) { return Cmd(std::move(m)); };
  return {
      {"ArmPower", [] { return Cmd(SystemCmd{system::ArmPower{}}); }, false},
      {"SetDo", [] { return Cmd(IoCmd{io::SetDo{0, 1, true}}); }, false},
      {"Enable", [] { return Cmd(MotorCmd{controller::cmd::motor::mo::Enable{true}}); }, false},
      {"SetFan", [] { return Cmd(std::in_place_type<LedCmd>, led::SetFan{1}); }, false},
      {"Sleep", [] { return Cmd(CommonCmd{common::Sleep{std::chrono::milliseconds(1)}}); }, true},
      {"SetGripper", [] { return Cmd(ClawCmd{claw::SetGripper{}}); }, true},
      {"Move", [=] { return motion(mc::Move{controller::cmd::motion::move_kind::MoveJ{}, {}, reply::oneshot<std::uint32_t>().first}); }, true},
      {"SpeedJoint", [=] { return motion(mc::SpeedJoint{{}, {}, reply::oneshot<std::uint32_t>().first}); }, true},
      {"SpeedLine", [=] { return motion(mc::SpeedLine{{}, {}, {}, reply::oneshot<std::uint32_t>().first}); }, true},
      {"WaitMoveBufLen", [=] { return motion(mc::WaitMoveBufLen{0}); }, true},
      {"WaitMove", [=] { return motion(mc::WaitMove{3}); }, true},
      {"MoveP", [=] { return motion(mc::MoveP{0, {}, reply::oneshot<std::uint32_t>().first}); }, false},
      {"MoveTrajectory", [=] { return motion(mc::MoveTrajectory{{}, reply::oneshot<std::uint32_t>().first}); }, false},
      {"SetTgGroup", [=] { return motion(mc::SetTgGroup{}); }, false},
      {"StopMove", [=] { return motion(mc::StopMove{}); }, false},
      {"TeachMode", [=] { return motion(mc::TeachMode{true}); }, false},
  };
}

/// The result of block "a" of a new task after `make`'s command ran (and failed) in it.
orvik::task::TaskState block_result(FakeRobot& f, const std::function<Cmd()>& make) {
  auto& store = rc_test::tool().task;
  // Subscribed before the task exists, so the event that settles block a cannot be missed.
  auto events = store.subscribe();
  const std::uint32_t id = store.new_task(task::exec::Task{}, false);
  store.set_task_block(id, "a");
  f.controller.set_handler([](auto& c) {
    // Index 0 alone is not enough: the "Sleep" case is also a CommonCmd, with a span of 1 ms, and
    // has to fail. The index is compared first because std::get<0> throws on any other
    // alternative.
    const bool zero_sleep = c.cmd().index() == 0 &&
                            std::get<controller::cmd::common::Sleep>(std::get<0>(c.cmd())).span.count() == 0;
    if (zero_sleep) return false;
    c.set_state(CmdState::faild(CmdError::Kind::Unknown));
    return true;
  });
  // The id ties the robot's recorded lines to this task; without it they would not reach block a.
  const Robot robot{*f.rc, id};
  (void)run(robot.exec_cmd(make(), true));
  store.set_task_block(id, "b");
  (void)run(robot.sync());  // a line of block b makes the runner settle block a
  // One deadline for the whole loop, so a stream of unrelated events cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto e = events.recv_until(deadline);
    if (!e) return orvik::task::NONE;
    // Events of other blocks and of tasks from earlier cases arrive on the same subscription and
    // are skipped.
    if (const auto* b = std::get_if<ev::BlockState>(e->get()); b && b->id == id && *b->block == "a") return b->state;
  }
}

TEST(CommandPath, RecordedKindsBecomeLinesOfTheIssuingTask) {
  FakeRobot f;
  for (const auto& c : record_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Robot::is_recorded(c.make()), c.recorded);
    // For example, a failed ArmPower is not recorded, so block a holds just the zero Sleep and
    // ends SUCCESS, while a failed 1 ms Sleep is a line of its own and gives FAIL.
    EXPECT_EQ(block_result(f, c.make), c.recorded ? orvik::task::FAIL : orvik::task::SUCCESS);
  }
}

TEST(CommandPath, LinesOfACommandThatWasNeverQueuedFail) {
  FakeRobot f;
  f.controller.close();
  auto& store = rc_test::tool().task;
  auto events = store.subscribe();
  const std::uint32_t id = store.new_task(task::exec::Task{}, false);
  store.set_task_block(id, "a");
  const Robot robot{*f.rc, id};
  // StopMove itself is not a recorded kind (see record_cases), so the FAIL of block a below can
  // only come from the Sleep.
  EXPECT_FALSE(run(robot.stop_move()));  // its zero Sleep is recorded, and Ignored
  store.set_task_block(id, "b");
  EXPECT_FALSE(run(robot.sync()));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto e = events.recv_until(deadline);
    ASSERT_TRUE(e);
    if (const auto* b = std::get_if<ev::BlockState>(e->get()); b && b->id == id) {
      // The first block event of this task must be for a: the line that sync adds to b settles a,
      // and nothing has followed b yet.
      EXPECT_EQ(*b->block, "a");
      EXPECT_EQ(b->state, orvik::task::FAIL);
      break;
    }
  }
}

TEST(CommandPath, ConcurrentCallersGetDistinctSerials) {
  FakeRobot f;
  const Robot robot{*f.rc};
  auto work = [&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(run(robot.stop_move()));
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  auto sn = f.controller.serials();
  // Two threads, 20 calls each, and two commands a call (StopMove and its zero Sleep): 2 * 20 * 2
  // = 80.
  ASSERT_EQ(sn.size(), 80u);
  std::sort(sn.begin(), sn.end());
  // Sorting brings equal serials next to each other, so finding no equal neighbours means that all
  // 80 differ.
  EXPECT_EQ(std::adjacent_find(sn.begin(), sn.end()), sn.end());
}

}  // namespace
}  // namespace file_path_test
