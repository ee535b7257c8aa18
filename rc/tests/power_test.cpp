// Joint disable, emergency stop, power-down and the cancelling of a robot's main task.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "rc/cmd/robot.hpp"
#include "support.hpp"
#include "test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;

TEST(Power, JointDisableAndEmergencyStop) {
  struct Case {
    const char* name;
    std::function<velmar::cmd::Async<void>(const Robot&)> call;
    std::string sent;
    std::string log;
  };
  const Case cases[] = {
      {"stop_joint", [](const Robot& r) { return r.stop_joint(); }, "Enable",
       "INFO velmar::cmd::system - stop_joint(())\n"},
      {"off", [](const Robot& r) { return r.off(); }, "Estop", "INFO velmar::cmd::system - off(())\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    const auto file = std::filesystem::temp_directory_path() / "rc_power.log";
    {
      test_support::LogCapture log(file);
      ASSERT_TRUE(run(c.call(Robot{*f.rc})));
      EXPECT_TRUE(log.wait_for(c.log));
    }
    std::filesystem::remove(file);
    EXPECT_EQ(f.controller.names(), (Strings{c.sent}));
    if (c.sent == "Enable") {
      EXPECT_NE(f.controller.texts_without_sleeps().at(0).find("false"), std::string::npos);
    }

    // Any final state but Success is the error.
    f.controller.set_handler([](Command& cmd) {
      cmd.set_state(CmdState::faild(CmdError::Kind::Timeout));
      return true;
    });
    const auto refused = run(c.call(Robot{*f.rc}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "cmd error: Faild(Timeout)");
  }
}

TEST(Power, PowerdownSwitchesOffWhateverTheControllerAnswers) {
  FakeRobot f;
  f.controller.set_handler([](Command& cmd) {
    if (controller::cmd::cmd::name(cmd.cmd()) == "Sleep") return false;
    cmd.set_state(CmdState::ignored());
    return true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(Robot{*f.rc}.powerdown()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(f.controller.names(), (Strings{"Enable", "PowerOff"}));
}

TEST(Power, CancelTaskInterruptsThisRobotsMainTask) {
  auto& tasks = rc_test::tool().task;
  tasks.clear_all_tasks();
  const auto add = [&](bool simu, bool parallel, orvik::task::TaskState state) {
    orvik::task::Task t;
    t.set_is_simu(simu);
    t.set_is_parallel(parallel);
    t.set_state(state);
    return tasks.new_task(t, false);
  };
  const std::uint32_t done = add(false, false, orvik::task::SUCCESS);
  const std::uint32_t parallel = add(false, true, orvik::task::RUNNING);
  const std::uint32_t simulated = add(true, false, orvik::task::RUNNING);
  const std::uint32_t main = add(false, false, orvik::task::RUNNING);
  const std::uint32_t next = add(false, false, orvik::task::WAIT);

  FakeRobot f;  // the real robot's side
  const auto file = std::filesystem::temp_directory_path() / "rc_cancel_task.log";
  {
    test_support::LogCapture log(file);
    ASSERT_TRUE(run(Robot{*f.rc}.cancel_task(std::nullopt)));
    EXPECT_TRUE(log.wait_for("INFO velmar::cmd::task - cancel_task(None)\n"));
  }
  std::filesystem::remove(file);
  EXPECT_EQ(tasks.load_task(main)->state(), orvik::task::INTERRUPTING);
  for (std::uint32_t id : {done, parallel, simulated, next}) {
    EXPECT_NE(tasks.load_task(id)->state(), orvik::task::INTERRUPTING) << id;
  }
  EXPECT_TRUE(f.controller.names().empty());

  // A given id is taken as it is; a refused change is no failure.
  ASSERT_TRUE(run(Robot{*f.rc}.cancel_task(next)));
  EXPECT_EQ(tasks.load_task(next)->state(), orvik::task::INTERRUPT);  // from WAIT
  EXPECT_TRUE(run(Robot{*f.rc}.cancel_task(done)));
  EXPECT_EQ(tasks.load_task(done)->state(), orvik::task::SUCCESS);
  tasks.clear_all_tasks();
}

}  // namespace
