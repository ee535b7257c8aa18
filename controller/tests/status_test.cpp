// The status record: the robot state rules, firmware majors, hardware information, fixed texts.
#include <gtest/gtest.h>

#include <functional>

#include "controller/status/status.hpp"
#include "orvik/system.pb.h"

namespace file_status_test {
namespace {

using ::controller::status::EstopReason;
using ::controller::status::FirmwareInfo;
using ::controller::status::RobotState;
using ::controller::status::Status;

/// A connected, powered, initialised arm with two joints enabled and released, idle.
Status ready_arm() {
  // Fields not set here keep the defaults of Status, so robot_state still reads Disconnected
  // although this arm computes as Idle.
  Status s;
  s.connected = true;
  // Actual and wanted power are separate fields and arm_ready() needs both. The RobotOff case
  // below clears only the actual one.
  s.arm_power = true;
  s.arm_power_wanted = true;
  s.arm_initialised = true;
  // The state cases write joint_enabled[1] and joint_brake[0], so these lists must keep at least
  // two entries.
  s.joint_enabled.assign(2, true);
  s.joint_brake.assign(2, false);
  return s;
}

// Each case makes one change to a ready arm. Cases that set several fields pin the order of the
// rules: update_step 1 with starting_since 5 gives Updating, so the update rule comes before the
// starting rule. A new rule needs such a case against each neighbour it could tie with.
TEST(RobotStateRules, FirstRuleThatAppliesDecides) {
  const struct {
    const char* what;
    std::function<void(Status&)> change;
    RobotState expected;
  } cases[] = {
      {"ready and still", [](Status&) {}, RobotState::Idle},
      {"not connected beats everything", [](Status& s) { s.connected = false; s.moving = true; }, RobotState::Disconnected},
      {"power off without a reason", [](Status& s) { s.arm_power = false; }, RobotState::RobotOff},
      {"power off with a reason", [](Status& s) { s.arm_power = false; s.estop_reason = EstopReason::Manual; }, RobotState::Estop},
      {"a reason alone with power on", [](Status& s) { s.estop_reason = EstopReason::Collision; }, RobotState::Idle},
      {"not initialised", [](Status& s) { s.arm_initialised = false; }, RobotState::Booting},
      {"update step 1", [](Status& s) { s.update_step = 1; s.starting_since = 5; }, RobotState::Updating},
      {"update step 3", [](Status& s) { s.update_step = 3; }, RobotState::Updating},
      {"update step 11", [](Status& s) { s.update_step = 11; }, RobotState::Updating},
      {"update step 4 is done", [](Status& s) { s.update_step = 4; }, RobotState::Idle},
      {"update step 5 failed", [](Status& s) { s.update_step = 5; }, RobotState::Idle},
      {"starting only", [](Status& s) { s.starting_since = 10; }, RobotState::Starting},
      {"stopping only", [](Status& s) { s.stopping_since = 10; }, RobotState::Stopping},
      {"older start wins", [](Status& s) { s.starting_since = 10; s.stopping_since = 20; }, RobotState::Starting},
      {"older stop wins", [](Status& s) { s.starting_since = 30; s.stopping_since = 20; }, RobotState::Stopping},
      {"equal marks decide nothing", [](Status& s) { s.starting_since = 20; s.stopping_since = 20; }, RobotState::Idle},
      {"a joint disabled", [](Status& s) { s.joint_enabled[1] = false; }, RobotState::RobotOn},
      {"a brake engaged after a stop", [](Status& s) { s.joint_brake[0] = true; s.arm_stopped = true; }, RobotState::Stop},
      {"teaching over paused and moving", [](Status& s) { s.teaching = s.paused = s.moving = true; }, RobotState::Teaching},
      {"paused over moving", [](Status& s) { s.paused = s.moving = true; }, RobotState::Paused},
      {"moving", [](Status& s) { s.moving = true; }, RobotState::Moving},
  };
  for (const auto& c : cases) {
    // A new record per case keeps the change of one case from leaking into the next.
    Status s = ready_arm();
    c.change(s);
    EXPECT_EQ(s.calc_robot_state(), c.expected) << c.what;
  }
  // A fresh record: not connected.
  EXPECT_EQ(Status{}.calc_robot_state(), RobotState::Disconnected);
}

TEST(Status, InitialValues) {
  const Status s;
  EXPECT_EQ(s.robot_state, RobotState::Disconnected);
  // Comparing with a filled optional also proves that the value is present from the start; an
  // empty optional would compare unequal.
  EXPECT_EQ(s.test_value, std::optional<std::uint32_t>(0xFFFFFFFFu));
  EXPECT_EQ(s.vel_scale, 1.0);
  EXPECT_EQ(s.pending_fan, 3u);
  EXPECT_EQ(s.pending_volume, 4u);
  EXPECT_EQ(s.claw_force_cmd, 100.0);
  EXPECT_FALSE(s.arm_ready());
  EXPECT_TRUE(s.joint_actual_pos.empty());
  EXPECT_FALSE(s.switch_partition.pending());
}

// The first check proves the starting point is ready; without it the false results below could
// come from an unrelated field. Each lambda then breaks a single condition.
TEST(Status, ArmReadyNeedsEveryCondition) {
  EXPECT_TRUE(ready_arm().arm_ready());
  const std::function<void(Status&)> breaks[] = {
      [](Status& s) { s.hard_estop_lock = true; },       [](Status& s) { s.estop_reason = EstopReason::System; },
      [](Status& s) { s.arm_power = false; },            [](Status& s) { s.arm_power_wanted = false; },
      [](Status& s) { s.arm_initialised = false; },      [](Status& s) { s.power_off_requested_at = 5; },
  };
  for (const auto& b : breaks) {
    // Reusing one record would leave the first broken condition in place, and every later check
    // would pass whatever its own lambda did.
    Status s = ready_arm();
    b(s);
    EXPECT_FALSE(s.arm_ready());
  }
}

// Leading blanks are skipped and the text up to the first dot, or all of it without a dot, must be
// a number that fits std::uint8_t. "12" gives 12, while "300.1" exceeds 255 and gives 0. So 0 also
// stands for empty or unreadable text, not just for a major of zero.
TEST(FirmwareMajor, TextBeforeTheFirstDot) {
  const struct {
    std::string_view version;
    std::uint8_t major;
  } cases[] = {{"3.1.2", 3}, {" \t2.0\r\n", 2}, {"12", 12}, {"", 0}, {"v3.0", 0}, {"300.1", 0}, {".5", 0}, {"4.", 4}};
  for (const auto& c : cases) {
    FirmwareInfo f;
    f.version.assign(c.version);
    EXPECT_EQ(f.major(), c.major) << c.version;
  }
}

// The counts come from the sizes of the status lists: four entries in robot_dio_dir give dio_num
// 4, and the flange's analogue inputs, never filled here, give 0.
TEST(HardwareInfo, CountsAndExtraIoValidity) {
  Status s;
  s.comboard_firmware.sn.assign("CB1");
  s.comboard_firmware.version.assign("2.1");
  s.comboard_firmware.partition = 1;
  s.robot_di.assign(16, false);
  s.robot_do.assign(16, false);
  s.robot_dio_dir.assign(4, 0);
  s.robot_ai.assign(2, 0);
  s.robot_ao.assign(2, 0);
  s.flange_di.assign(2, false);
  s.extra_di.assign(8, false);
  s.extra_ao.assign(1, 0);
  FirmwareInfo j;
  j.sn.assign("J1");
  s.joints_firmware.push_back(j);
  // The same record goes in twice on purpose: joints are reported per entry, and equal serial
  // numbers are not merged.
  s.joints_firmware.push_back(j);
  auto info = s.as_hardware_info();
  EXPECT_EQ(info.comboard().sn(), "CB1");
  EXPECT_EQ(info.comboard().partition(), 1);
  EXPECT_EQ(info.comboard().di_num(), 16u);
  EXPECT_EQ(info.comboard().dio_num(), 4u);
  EXPECT_EQ(info.comboard().ao_num(), 2u);
  EXPECT_EQ(info.flange().di_num(), 2u);
  EXPECT_EQ(info.flange().ai_num(), 0u);
  EXPECT_EQ(info.joints_size(), 2);
  EXPECT_EQ(info.joints(1).sn(), "J1");
  // comboard_flag is still false, which marks the extra IO invalid, yet its counts are filled in
  // all the same. Readers have to look at the flag and not infer validity from a count.
  EXPECT_TRUE(info.extra_io().invalid());
  EXPECT_EQ(info.extra_io().di_num(), 8u);
  EXPECT_EQ(info.extra_io().ao_num(), 1u);
  // Only this flag changes between the two calls, so it alone decides validity. The message is
  // built anew because `info` keeps the earlier values.
  s.comboard_flag = true;
  EXPECT_FALSE(s.as_hardware_info().extra_io().invalid());
}

// The capacity of FixedStr counts bytes, not characters, and text that is too long is shortened
// without an error.
TEST(FixedStr, CutAtACharacterBoundary) {
  ::controller::status::FixedStr<4> t;
  // A hex escape swallows every hex digit after it. The z ends \xa9 here; a letter from a to f in
  // its place would change the byte.
  t.assign("ab\xc3\xa9z");  // "abéz": 5 bytes, the cut falls after é
  EXPECT_EQ(t.view(), "ab\xc3\xa9");
  // Four bytes would end on \xc3, the first half of a two-byte character, so the result shrinks to
  // three bytes.
  t.assign("abc\xc3\xa9");  // the cut would split é
  EXPECT_EQ(t.view(), "abc");
  ::controller::status::FixedVec<int, 3> v{1, 2, 3, 4};
  // The fourth initial value is dropped silently, whereas push_back on a full vector reports the
  // refusal by returning false.
  EXPECT_EQ(v.size(), 3u);
  EXPECT_FALSE(v.push_back(5));
}

}  // namespace
}  // namespace file_status_test
