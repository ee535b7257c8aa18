// The system area against the simulated arm: power, joint disable, emergency stop and its reason, stop with the
// main task, power-down, and the robot-state and physical-data read-outs kept by the feeder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "motion_rig.hpp"
#include "orvik/system.pb.h"
#include "orvik/task.pb.h"
#include "proto/json_mapping.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"

namespace file_system_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;

std::string state_reply(const char* name) { return std::string(R"({"state":")") + name + "\"}"; }

TEST(SystemArea, PowerJointsAndEmergencyStop) {
  ready_arm();
  EXPECT_TRUE(eventually([] { return ok("get_robot_state") == state_reply("IDLE"); })) << ok("get_robot_state");
  EXPECT_EQ(ok("get_estop_reason"), R"({"reason":"NONE"})");

  // Joints disabled, the arm stays powered.
  EXPECT_EQ(ok("stop_sys"), "{}");
  EXPECT_TRUE(eventually([] { return ok("get_robot_state") == state_reply("STOP"); })) << ok("get_robot_state");
  EXPECT_TRUE(velmar::RC_SIMU.get()->get_status()->arm_power);

  EXPECT_EQ(ok("estop"), "{}");
  EXPECT_TRUE(eventually([] { return ok("get_estop_reason") == R"({"reason":"MANUAL"})"; }));
  EXPECT_TRUE(eventually([] { return ok("get_robot_state") == state_reply("ESTOP"); })) << ok("get_robot_state");

  // Power on and enable again.
  ready_arm();
  EXPECT_EQ(ok("get_estop_reason"), R"({"reason":"NONE"})");
  EXPECT_TRUE(eventually([] { return ok("get_robot_state") == state_reply("IDLE"); })) << ok("get_robot_state");
}

TEST(SystemArea, StopInterruptsTheMainTaskAndStopsTheMotion) {
  ready_arm();
  ok("move_joint", joint_move({0, 0, 0, 0, 0, 0}));
  ok("wait_move");
  auto& tasks = velmar::TOOL.get()->task;
  orvik::task::Task other_side;  // the real robot's task is not this side's main task
  other_side.set_state(orvik::task::RUNNING);
  const std::uint32_t other = tasks.new_task(other_side, false);
  orvik::task::Task main;
  main.set_state(orvik::task::RUNNING);
  main.set_is_simu(true);
  const std::uint32_t id = tasks.new_task(main, false);

  const std::uint32_t motion = motion_id(ok("move_joint", joint_move({0.5, -0.4, 0.5, 0.3, 0.4, -0.3}, 0.3, 1.0)));
  ASSERT_TRUE(eventually([&] { return motion_state(motion) == "RUNNING"; }));
  EXPECT_EQ(ok("stop"), "{}");
  EXPECT_EQ(tasks.load_task(id)->state(), orvik::task::INTERRUPTING);
  EXPECT_EQ(tasks.load_task(other)->state(), orvik::task::RUNNING);
  EXPECT_TRUE(eventually([] { return robot_state() == 5; })) << robot_state();  // IDLE, the move cut short

  // Without any task of this side the stop still stops.
  tasks.set_task_state(id, orvik::task::INTERRUPT, "");
  EXPECT_EQ(ok("stop"), "{}");
}

TEST(SystemArea, PhysicalDataFollowsTheStatus) {
  (void)robot_state();
  const auto* rc = velmar::RC_SIMU.get();
  ASSERT_TRUE(eventually([&] {
    auto phy = orvik_proto::json::from_json<orvik::system::PhyData>(ok("get_phy_data"));
    const auto s = rc->get_status();
    if (!phy || static_cast<std::size_t>(phy->joint_temp_size()) != s->joint_temp.size()) return false;
    for (std::size_t i = 0; i < s->joint_temp.size(); ++i)
      if (phy->joint_temp(static_cast<int>(i)) != s->joint_temp[i]) return false;
    return static_cast<std::size_t>(phy->joint_voltage_size()) == s->joint_voltage.size() &&
           phy->flange_voltage() == s->flange_voltage;
  }));
}

TEST(SystemArea, PowerdownTakesItsPauseAndAlwaysAnswers) {
  ready_arm();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("powerdown"), "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(eventually([] { return !velmar::RC_SIMU.get()->get_status()->arm_power; }));
  EXPECT_EQ(ok("powerdown"), "{}");  // already off
  ready_arm();
}

}  // namespace
}  // namespace file_system_methods_test
