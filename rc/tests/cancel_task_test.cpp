// Cancelling a task: the robot's main task when no id is given.
#include <gtest/gtest.h>

#include <filesystem>

#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_cancel_task_test {
namespace {

using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;

TEST(CancelTask, InterruptsThisRobotsMainTask) {
  auto& tasks = rc_test::tool().task;
  // The task store comes from the shared tool() instance, so a running task left there by another
  // test could be taken for the main one.
  tasks.clear_all_tasks();
  const auto add = [&](bool simu, bool parallel, orvik::task::TaskState state) {
    orvik::task::Task t;
    t.set_is_simu(simu);
    t.set_is_parallel(parallel);
    t.set_state(state);
    return tasks.new_task(t, false);
  };
  // Each decoy differs from main in one property: done and next in state, parallel and simulated
  // in a flag. With main neither first nor last, choosing by creation order alone would fail the
  // test.
  const std::uint32_t done = add(false, false, orvik::task::SUCCESS);
  const std::uint32_t parallel = add(false, true, orvik::task::RUNNING);
  const std::uint32_t simulated = add(true, false, orvik::task::RUNNING);
  const std::uint32_t main = add(false, false, orvik::task::RUNNING);
  const std::uint32_t next = add(false, false, orvik::task::WAIT);

  FakeRobot f;  // the real robot's side
  const auto file = test_support::temp_path("rc_cancel_task.log");
  {
    // The inner block ends the capture's lifetime before its log file is removed.
    test_support::LogCapture log(file);
    ASSERT_TRUE(run(Robot{*f.rc}.cancel_task(std::nullopt)));
    EXPECT_TRUE(log.wait_for("INFO velmar::cmd::task - cancel_task(None)\n"));
  }
  std::filesystem::remove(file);
  EXPECT_EQ(tasks.load_task(main)->state(), orvik::task::INTERRUPTING);
  for (std::uint32_t id : {done, parallel, simulated, next}) {
    EXPECT_NE(tasks.load_task(id)->state(), orvik::task::INTERRUPTING) << id;
  }
  // Cancelling changes the stored task state and sends the controller no command.
  EXPECT_TRUE(f.controller.names().empty());

  // A given id is taken as it is; a refused change is no failure.
  ASSERT_TRUE(run(Robot{*f.rc}.cancel_task(next)));
  // A waiting task goes straight to INTERRUPT, while the running one above stops at INTERRUPTING.
  EXPECT_EQ(tasks.load_task(next)->state(), orvik::task::INTERRUPT);  // from WAIT
  // SUCCESS stays as it was, yet the call still returns success.
  EXPECT_TRUE(run(Robot{*f.rc}.cancel_task(done)));
  EXPECT_EQ(tasks.load_task(done)->state(), orvik::task::SUCCESS);
  tasks.clear_all_tasks();
}

}  // namespace
}  // namespace file_cancel_task_test
