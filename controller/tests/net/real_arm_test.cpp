// The real-arm path end to end on the simulated master and board: start-up, identification, power, enabling,
// moving and powering off; the drive loop's handling of images and bus failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "controller/event/event.hpp"
#include "controller/net/can/payload.hpp"
#include "guards.hpp"
#include "real_rig.hpp"
#include "rig.hpp"
#include "test_support/log_capture.hpp"

namespace {

using namespace controller_test;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
namespace st = controller::common::state::st;
namespace can = controller::net::can;
namespace sc = controller::cmd::system;
namespace mo = controller::executor::motor::mo;

TEST(RealArm, StartsUpPowersOnEnablesMovesAndPowersOff) {
  RealRig rig;
  auto& s = rig.st();
  EXPECT_FALSE(s.connected);

  // Start-up: the bus comes up, 24 cycles of Init, the board's information, Running without arm power.
  ASSERT_TRUE(rig.start_up());
  EXPECT_EQ(s.comboard_firmware.version, "v2.0.1");
  EXPECT_EQ(s.comboard_firmware.sn, "SIMBOARD000001");
  EXPECT_FALSE(s.arm_initialised);
  EXPECT_EQ(s.robot_state, controller::status::RobotState::RobotOff);

  // Power: the joints answer, the scan finds the flange and the LED ring, every identity is read.
  ASSERT_TRUE(rig.power_on());
  EXPECT_TRUE(s.arm_initialised);
  EXPECT_TRUE(rig.board->arm_power);
  ASSERT_EQ(s.joints_firmware.size(), 6u);
  for (const auto& fw : s.joints_firmware) {
    EXPECT_EQ(fw.version, "1.2.0");
    EXPECT_EQ(fw.sn, "SIM0000000001");
    EXPECT_EQ(fw.partition, 0u);
  }
  EXPECT_EQ(s.flange_firmware.version, "3.0.2");
  EXPECT_EQ(s.led_firmware.version, "2.1.0");
  // The ring answered the idle frames of slot 6 already while the joints were awaited.
  EXPECT_THAT((std::vector<can::Address>(rig.real->can().devices.begin(), rig.real->can().devices.end())),
              ::testing::UnorderedElementsAre(can::Address::Flange, can::Address::Led));
  // The servo gains went out after start-up.
  ASSERT_TRUE(rig.until([&] { return !s.servo_send.has_value(); }));

  // Enable: drives on, then brakes off, as the joints report them.
  auto enable = rig.send(controller::cmd::MotorCmd{mo::Enable{true}});
  ASSERT_TRUE(rig.until([&] { return enable.cur_state().is_final(); }));
  ASSERT_EQ(enable.cur_state(), CmdState::success());
  for (const auto& j : rig.board->joints) {
    EXPECT_TRUE(j.enabled);
    EXPECT_FALSE(j.braked);
  }

  // Move: the joints follow the commanded positions; the measured pose comes back from them.
  const std::vector<double> target{0.2, -0.1, 0.15, 0.05, -0.2, 0.1};
  auto move = Rig::move_j(target, 0.5);
  auto moving = rig.send(std::move(move.cmd));
  ASSERT_TRUE(rig.until([&] { return moving.cur_state().is_final(); }));
  ASSERT_EQ(moving.cur_state(), CmdState::success());
  ASSERT_TRUE(rig.until([&] { return !s.moving; }, 300));
  rig.windows(3);
  for (std::size_t i = 0; i < target.size(); ++i) {
    EXPECT_NEAR(s.joint_actual_pos[i], target[i], 1e-3) << i;
    EXPECT_EQ(rig.board->joints[i].position, can::joint::rotary_position_to_raw(s.joint_cmd_pos[i])) << i;
  }

  // Power off: the board is told, the arm supply goes off and the arm counts as uninitialised.
  auto off = rig.send(controller::cmd::SystemCmd{sc::PowerOff{}});
  ASSERT_TRUE(rig.until([&] { return off.cur_state().is_final(); }));
  EXPECT_EQ(off.cur_state(), CmdState::success());
  EXPECT_GT(rig.board->power_requests, 0u);
  EXPECT_FALSE(rig.board->arm_power);
  EXPECT_FALSE(s.arm_power);
  EXPECT_FALSE(s.arm_initialised);
}

}  // namespace
