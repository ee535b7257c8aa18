// The posture, arm, status, system, safety and motor libraries against the fake controller, and the table
// forms they share.
#include <gmock/gmock.h>

#include "controller/cmd/motion.hpp"
#include "fixture.hpp"
#include "rc/cmd/launch.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace cmd_test {
namespace file_libraries_test {
namespace {

namespace mc = controller::cmd::motion::mc;
using controller::cmd::state::CmdState;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Every command but the zero sleeps is answered `state`.
void answer_all(rc_test::FakeController& f, CmdState state) {
  // The handler runs after this function has returned, so it keeps its own copy of `state`.
  // Returning true tells the fake that the command has been dealt with; returning false leaves it
  // to the fake's normal handling.
  f.set_handler([state](Command& c) {
    // Sleeps are recognised by their place in the command variant, index 0. An alternative
    // inserted in front of them would be let through in their stead, and the sleeps would then be
    // answered `state`.
    const bool sleep = c.cmd().index() == 0;
    if (sleep) return false;
    c.set_state(state);
    return true;
  });
}

// The real robot's controller keeps its record apart from the one behind ctl(), so a test can tell
// which of the two robots a command reached.
std::vector<std::string> real_sent() { return arms().real.controller.texts_without_sleeps(); }

// The commands sent, without the waits for queued motion.
std::vector<std::string> sent_without_waits() {
  // Scripts that run with need_auto_sync on send a wait before many commands, and a task sends one
  // at its end. Dropping them lets a test list just the commands it is about. The StopMove of the
  // task's end stays, which is why expected lists below finish with it.
  std::vector<std::string> out;
  for (auto& t : ctl().texts_without_sleeps()) {
    // The whole text is compared, so only the wait for an empty buffer goes; a wait for a given
    // motion, such as WaitMove { motion_id: 7 }, would stay in the list.
    if (t != "MotionCmd(WaitMoveBufLen(0))") out.push_back(t);
  }
  return out;
}

using Libraries = Commands;

// A table that answers key 1 is read by position, even with j1 beside it. The second table shows
// it: j1 is ignored, the string "0.4" is coerced to a number, and its base does not shift the
// answer, since z stays 0.4 and does not become 0.5. Reads go through metamethods: the fourth
// table holds nothing itself, yet yields 1 and then 0.5 five times.
TEST_F(Libraries, PoseTablesConvertByTheirForm) {
  // The fake's forward kinematics answers the pose's own Cartesian part, so kinematics_forward shows the
  // Cartesian pose a table converts to (a joint pose has none: zeros).
  const auto out = ok(R"(
local function show(t) local s = {} for k = 1, 6 do s[k] = string.format("%.4g", t[k]) end
  return table.concat(s, " ") .. " " .. tostring(t.ok) end
print(show(kinematics_forward({0.3, 0, 0.4, 1.57, 0, 0})))
print(show(kinematics_forward({0.3, 0, "0.4", 0, 0, 1.57, j1 = 1, base = {0, 0, 0.1, 0, 0, 0}})))
print(show(kinematics_forward({j1 = 1, j2 = 2, j3 = 0, j4 = 0, j5 = 0, j6 = 0})))
print(show(kinematics_forward(setmetatable({}, {__index = function(_, k) return k == 1 and 1 or 0.5 end}))))
print(pcall(kinematics_forward, {0.3, 0, 0.4}))
print(pcall(kinematics_forward, setmetatable({}, {__index = function() error("no reads", 0) end}))))");
  // The script's print writes a tab after each value, the last one included, hence the \t before
  // each \n. The three-value table fails on its missing fourth value, and an error raised by
  // __index reaches pcall with its own text, unwrapped.
  EXPECT_EQ(out,
            "0.3 0 0.4 1.57 0 0 true\t\n"
            "0.3 0 0.4 0 0 1.57 true\t\n"
            "0 0 0 0 0 0 true\t\n"
            "1 0.5 0.5 0.5 0.5 0.5 true\t\n"
            "false\terror converting Lua nil to f64 (expected number or string coercible to number)\t\n"
            "false\tno reads\t\n");
}

// The commands do not share one success form: pose_add answers a bare table, so its `ok` is nil
// even when it worked, while pose_delta sets ok = true. A failed pose_add shows itself only by its
// table being empty.
TEST_F(Libraries, PostureCommandsAnswerTablesOrTheirFailureForm) {
  // The z values add up to 0.4 + 0.1 = 0.5. The rotations are summed as absolute values so that a
  // negative zero cannot change the printed text. The second pose of pose_add is read by position
  // even when it has joint keys: {j1 = 1} fails on a nil value, not on a missing "j2".
  EXPECT_EQ(ok(R"(
local s = pose_add({0.3, 0, 0.4, 0, 0, 0}, {0, 0, 0.1, 0, 0, 0})
print(s[1], s[2], s[3], math.abs(s[4]) + math.abs(s[5]) + math.abs(s[6]), s.ok)
local d = pose_delta({0.1, 0.2, 0.3, 0, 0, 0})
print(d[1], d[2], d[3], d.ok)
local j = pose_delta({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 0)
print(j[1], j.ok)
print(measure_manipulation({j1 = 0.5, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}) >= 0)
print(pcall(pose_add, {0.3, 0, 0.4, 0, 0, 0}, {j1 = 1})))"),
            "0.3\t0\t0.5\t0\tnil\t\n0.1\t0.2\t0.3\ttrue\t\n0\ttrue\t\ntrue\t\n"
            "false\terror converting Lua nil to f64 (expected number or string coercible to number)\t\n");
  // The robot's failures: an empty table, {ok = false}, 0.
  answer_all(ctl(), CmdState::ignored());
  // pairs counts every key, so 1 means that `ok` is the only one present and 0 means a table with
  // nothing in it. print shows the failed manipulation measure as a plain 0, which is why
  // math.type is asked too: the value is a float.
  EXPECT_EQ(ok(R"(
local function keys(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end
local z = {j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}
local f = kinematics_forward(z)
local i = kinematics_inverse({0.3, 0, 0.4, 0, 0, 0})
local d = pose_delta({0.1, 0, 0, 0, 0, 0})
print(keys(f), f.ok, keys(i), i.ok, keys(d), d.ok)
print(keys(pose_add(z, {0, 0, 0.1, 0, 0, 0})), keys(pose_times(z, z)), keys(pose_inverse(z)))
local m = measure_manipulation(z)
print(m, math.type(m)))"),
            "1\tfalse\t1\tfalse\t1\tfalse\t\n0\t0\t0\t\n0\tfloat\t\n");
}

// Positions 4, 5 and 6 become rz, ry and rx, in that order, and lua_pose puts them back in the
// same places. Six different numbers are used so that a swap of two axes would show.
TEST_F(Libraries, SdkPoseAndLuaPoseConvertBetweenTheForms) {
  // Gaps and excess are not errors here. A joint table is read up to its first missing key, so j1,
  // j2 and j4 give a list of 2 and j4 is lost. A list of ten numbers stops at j9, and the
  // rotations missing from a short Cartesian list are filled with 0.
  EXPECT_EQ(ok(R"(
local s = sdk_pose({1, 2, 3, 4, 5, 6})
print(s.x, s.y, s.z, s.rz, s.ry, s.rx)
local b = lua_pose(s)
print(b[1], b[2], b[3], b[4], b[5], b[6])
local j = sdk_pose({j1 = 0.1, j2 = 0.2, j4 = 3})
print(#j, j[1], j[2])
local l = lua_pose({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
print(l.j1, l.j9, l.j10)
local short = sdk_pose({1, 2, 3})
print(short.rz, short.ry, short.rx))"),
            "1\t2\t3\t4\t5\t6\t\n1\t2\t3\t4\t5\t6\t\n2\t0.1\t0.2\t\n1\t9\tnil\t\n0\t0\t0\t\n");
}

// Joint positions come back keyed by joint name, with nothing at index 1, while temperatures and
// torques are plain lists. A script that mixes up the two forms reads nil and gets no error.
TEST_F(Libraries, StatusGettersReadTheLatestSnapshot) {
  controller::status::Status s;
  s.joint_actual_pos = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  s.joint_actual_torque = {1, 2, 3, 4, 5, 6};
  s.joint_temp = {30, 31, 32, 33, 34, 35};
  // Published before the script starts, so that the getters have these values to answer from.
  arms().publish(s);
  // get_joint_temp counts from 1: index 1 gives the first entry, 30, while 0 and 7 lie outside the
  // six joints and give 0 without an error. A negative index does raise, because it does not
  // convert to the unsigned type. Each torque call builds a table of its own, so t1 ~= t2 although
  // both read the same torques.
  EXPECT_EQ(ok(R"(
local q = get_actual_joint_positions()
print(q.j1, q.j6, q[1], #get_joint_temperatures(), get_joint_temp(1), get_joint_temp(7), get_joint_temp(0))
local t1, t2 = get_joint_torques(), get_actual_joint_torques()
print(#t1, t1[1], t2[6], t1 ~= t2, math.type(get_robot_mode()))
local p = get_actual_tcp_pose()
print(#p, p.base, #get_target_tcp_pose(), #get_actual_flange_pose())
print(pcall(get_joint_temp, -1)))"),
            "0.1\t0.6\tnil\t6\t30\t0\t0\t\n6\t1\t6\ttrue\tinteger\t\n6\tnil\t6\t6\t\n"
            "false\tbad argument #1: error converting Lua integer to usize (out of range)\t\n");
}

// Lua compares functions by identity, so equality here means that both names are bound to one
// function, not to two that merely act alike.
TEST_F(Libraries, AliasesAreOneFunction) {
  EXPECT_EQ(ok("print(get_joint_torques == get_actual_joint_torques, estop == off, stop_sys == stop_joint, "
               "get_joint_torques ~= get_target_joint_torques, on ~= off)"),
            "true\ttrue\ttrue\ttrue\ttrue\t\n");
}

// A setter that the controller ignores answers false, whereas an argument that does not convert
// raises an error, so a script has to be ready for both.
TEST_F(Libraries, ArmSettersApplyAndAnswerTheirOutcome) {
  // 55.9 is cut to the integer 55 before it is scaled, so 0.55 is sent and not 0.559. A centre of
  // gravity is read by position or by the keys x, y and z. In set_tcp_force a field that is not a
  // number counts as 0: force_z = "x" goes out as z: 0.0. set_tcp sends a forward kinematics
  // request ahead of the transform itself.
  EXPECT_EQ(ok(R"(
print(set_velocity_factor(55.9), set_payload(1.5, {0, 0, 0.1}), set_payload_mass(2), set_payload_cog({x = 0, y = 0, z = 0.2}),
      set_gravity({0, 0, -9.8}), set_tcp({0, 0, 0.1, 0, 0, 0}), set_tcp_force({force_z = "x", torque_x = 2}),
      teach_mode(1), end_teach_mode())
local w = get_tcp_force()
print(w.force_x, w.torque_z, math.type(get_velocity_factor()), math.type(get_payload_mass()), get_payload().cog.z ~= nil,
      get_gravity().x ~= nil, #get_tcp()))"),
            "true\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\t\n0\t0\tinteger\tfloat\ttrue\ttrue\t6\t\n");
  // Each setter waits for queued motion first (need_auto_sync is on), except the TCP force and teach mode.
  EXPECT_THAT(sent_without_waits(),
              ElementsAre("MotionCmd(SetVelScale(0.55))", "MotionCmd(SetPayload { mass: Some(1.5), cog: Some([0.0, 0.0, 0.1]) })",
                          "MotionCmd(SetPayload { mass: Some(2.0), cog: None })",
                          "MotionCmd(SetPayload { mass: None, cog: Some([0.0, 0.0, 0.2]) })",
                          "MotionCmd(Gravity([0.0, 0.0, -9.8]))", HasSubstr("KinematicsForward"),
                          HasSubstr("Tcp(vqz_transform { rotation: vqz_euler_zyx { alpha: 0.0, beta: 0.0, gamma: 0.0 }, "
                                    "pose: vqz_translation { x: 0.0, y: 0.0, z: 0.1 } })"),
                          "ForceCmd(SetForce(vqz_wrench { force: vqz_translation { x: 0.0, y: 0.0, z: 0.0 }, torque: "
                          "vqz_translation { x: 2.0, y: 0.0, z: 0.0 } }))",
                          "MotionCmd(TeachMode(true))", "MotionCmd(TeachMode(false))", "MotionCmd(StopMove)"));
  EXPECT_THAT(fails("set_payload_cog({0, 0})"),
              StartsWith("error converting Lua nil to f64"));
  // A plain argument's conversion error names the argument's number, while the values inside a
  // table fail without one, as in the check above.
  EXPECT_THAT(fails("set_velocity_factor('fast')"), StartsWith("bad argument #1: error converting Lua string to i32"));
  answer_all(ctl(), CmdState::ignored());
  EXPECT_EQ(ok("print(set_gravity({0, 0, -9.8}), set_tcp({0, 0, 0.1, 0, 0, 0}), teach_mode())"), "false\tfalse\tfalse\t\n");
}

// The two poses of movec_until are each read in their own form, the via pose first: {j1 = 1}
// reports its missing "j2" before the short {0.3} is looked at.
TEST_F(Libraries, TableErrorsAreRaisedAfterTheWaitForQueuedMotion) {
  // need_auto_sync is on: each command first waits for queued motion, then reads its table and fails.
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"set_payload(1.5, {0, 0})", "error converting Lua nil to f64"},
      {"set_payload_cog({x = 0, y = 0})", "error converting Lua nil to f64"},
      {"set_gravity({0})", "error converting Lua nil to f64"},
      {"set_tcp({0, 0, 0.1})", "error converting Lua nil to f64"},
      {"movel_until({0.3, 0, 0.4}, 1, 1, nil, function() return true end)", "error converting Lua nil to f64"},
      {"movej_until({0.3, 0}, 1, 1, nil, function() return true end)", "error converting Lua nil to f64"},
      {"movec_until({j1 = 1}, {0.3}, 0, 1, 1, nil, function() return true end)", "missing \"j2\" in the joint pose table"},
      {"movec_until({0.3, 0, 0.4, 0, 0, 0}, {0.3}, 0, 1, 1, nil, function() return true end)",
       "error converting Lua nil to f64"},
  };
  for (const auto& c : cases) {
    // sent() keeps growing over the cases, so `before` is the index of the first command this
    // script sends.
    const std::size_t before = sent().size();
    EXPECT_THAT(fails(c.code), StartsWith(c.error)) << c.code;
    const auto after = sent();
    // Ends the test if the script sent nothing, since after[before] would then read past the end
    // of the vector.
    ASSERT_GT(after.size(), before) << c.code;
    EXPECT_EQ(after[before], "MotionCmd(WaitMoveBufLen(0))") << c.code;
    // Only this script's own commands are searched. The text WaitMoveBufLen(0) does not contain
    // "Move {", so the waits cannot trip the check.
    EXPECT_THAT(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
                Not(Contains(HasSubstr("Move {")))) << c.code;
  }
}

TEST_F(Libraries, SettingsAreStoredOnlyOnceTheControllerTookThem) {
  // The configuration that the script's setter stores into; reading it after each script shows
  // whether the setting was kept.
  auto cfg = velmar::RC_SIMU.get()->user_cfg();
  ASSERT_TRUE(cfg);
  // -5 is raised to a floor of 10 and sent as 0.1; 150.7 is cut to 150 and sent as 1.5. Both calls
  // succeed, so the second value is the one left in the configuration.
  EXPECT_EQ(ok("disable_auto_sync() print(set_velocity_factor(-5), set_velocity_factor(150.7))"), "true\ttrue\t\n");
  EXPECT_EQ((*cfg)->get_velocity_factor(), 150);
  EXPECT_THAT(sent_without_waits(), ::testing::IsSupersetOf({"MotionCmd(SetVelScale(0.1))", "MotionCmd(SetVelScale(1.5))"}));
  answer_all(ctl(), CmdState::ignored());
  EXPECT_EQ(ok("disable_auto_sync() print(set_velocity_factor(77))"), "false\t\n");
  // 77 was refused, so 150 is still stored. Storing before the answer came would leave the
  // configuration disagreeing with the controller.
  EXPECT_EQ((*cfg)->get_velocity_factor(), 150);
}

// An enable and its disable share one command and differ only in the flag. The 1 given to
// enable_collision_detector has no effect on what is sent.
TEST_F(Libraries, SafetySwitchesSendTheirCommand) {
  EXPECT_EQ(ok("print(disable_collision_detector(), enable_collision_detector(1), disable_joint_limits(), enable_joint_limits())"),
            "true\ttrue\ttrue\ttrue\t\n");
  EXPECT_THAT(sent_without_waits(),
              ElementsAre("MotionCmd(EnableCollisionDetector(false))", "MotionCmd(EnableCollisionDetector(true))",
                          "MotionCmd(EnableMotionLimit(false))", "MotionCmd(EnableMotionLimit(true))", "MotionCmd(StopMove)"));
  answer_all(ctl(), CmdState::ignored());
  EXPECT_EQ(ok("print(enable_joint_limits())"), "false\t\n");
}

// need_auto_sync is a global of the script that counts at each call, so changing it midway takes
// effect at once: the first enable has a wait in front of it, the second has none. The waits are
// the subject here, so the unfiltered sent() is compared.
TEST_F(Libraries, SafetySwitchesWaitForQueuedMotionWhenAsked) {
  EXPECT_EQ(ok("need_auto_sync = true local a = enable_joint_limits() need_auto_sync = false "
               "local b = enable_joint_limits() stdout(tostring(a) .. tostring(b))"),
            "truetrue");
  // (The task's own end waits for queued motion too, and stops.)
  EXPECT_THAT(sent(), ElementsAre("MotionCmd(WaitMoveBufLen(0))", "MotionCmd(EnableMotionLimit(true))",
                                  "MotionCmd(EnableMotionLimit(true))", "MotionCmd(WaitMoveBufLen(0))",
                                  "MotionCmd(StopMove)"));
}

// A list of the wrong length answers false and sends nothing, whether it is too short or too long,
// so only four of the ten calls reach the controller. When set_extra_servo_params gets no flags,
// all six count as true.
TEST_F(Libraries, MotorCommandsNeedOneEntryPerJoint) {
  // accSpeedKp is not a known key and is passed over without an error, so acc_speed_kp goes out as
  // 0.0, like the other fields left out. The string "2.5" is coerced to a number.
  EXPECT_EQ(ok(R"(
local six = {true, false, false, false, false, false}
local p = {acc_position_kp = 10, accSpeedKp = 3, uni_speed_it = "2.5"}
print(set_zero(six), set_zero({true, true, true, true, true}), set_zero(), set_zero(nil),
      reset_extra_servo_params(six), reset_extra_servo_params({true}),
      set_extra_servo_params({p, p, p, p, p, p}), set_extra_servo_params({p, p, p, p, p}),
      set_extra_servo_params({p, p, p, p, p, p}, {true, true, true, true, true, true, true}), find_zero()))"),
            "true\tfalse\tfalse\tfalse\ttrue\tfalse\ttrue\tfalse\tfalse\ttrue\t\n");
  EXPECT_THAT(sent_without_waits(),
              ElementsAre("MotorCmd(SetZero(JointPose { joint: [] }, [true, false, false, false, false, false]))",
                          "MotorCmd(ResetExtraServoParams([true, false, false, false, false, false]))",
                          AllOf(StartsWith("MotorCmd(SetExtraServoParams([ExtraServoParam { acc_position_kp: 10.0, "
                                           "acc_speed_kp: 0.0, acc_speed_it: 0.0, uni_position_kp: 0.0, uni_speed_kp: 0.0, "
                                           "uni_speed_it: 2.5, dec_position_kp: 0.0"),
                                HasSubstr("[true, true, true, true, true, true]")),
                          "MotorCmd(FindZero)", "MotionCmd(StopMove)"));
  // An entry of the wrong type raises, where a list of the wrong length only answers false.
  EXPECT_EQ(fails("set_zero({true, 1})"), "bad argument #1: deserialize error: invalid type: integer `1`, expected a boolean");
  const std::pair<std::string, std::string> bad_params[] = {
      {"set_extra_servo_params(5)",
       "bad argument #1: error converting Lua integer to Vec<ExtraServoParam> (expected table)"},
      {"set_extra_servo_params({{}, 'x'})", "bad argument #1: error converting Lua string to ExtraServoParam (expected table)"},
      {"set_extra_servo_params({{acc_position_kp = true}})",
       "bad argument #1: error converting Lua boolean to f64 (field acc_position_kp)"},
      {"set_extra_servo_params({{uni_speed_it = '1x'}})",
       "bad argument #1: error converting Lua string to f64 (field uni_speed_it)"},
  };
  for (const auto& [code, error] : bad_params) EXPECT_EQ(fails(code), error) << code;
}

TEST_F(Libraries, SystemCommandsAndTheRobotSwitch) {
  std::vector<std::vector<std::string>> launched;
  auto previous = velmar::cmd::launch::set_launcher([&](const std::vector<std::string>& argv, bool) {
    launched.push_back(argv);
    return velmar::Result<void>{};
  });
  EXPECT_EQ(ok("print(on(), off(), estop(), start_joint(), stop_joint(), stop_sys(), start_sys(), stop(), reboot())"),
            "true\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\t\n");
  // Of the nine commands above, reboot alone starts a process.
  EXPECT_THAT(launched, ElementsAre(ElementsAre("reboot")));
  // set_simu switches the robot of the state's later commands.
  EXPECT_EQ(ok("set_simu(false) print(on()) set_simu({}) print(on())"), "true\t\ntrue\t\n");
  // Both calls of on() print true, so the output cannot show which robot obeyed; the real robot's
  // own record does.
  EXPECT_THAT(real_sent(), ::testing::Contains(HasSubstr("ArmPower")));
  // powerdown succeeds for the script whatever the controller answers.
  answer_all(ctl(), CmdState::ignored());
  EXPECT_EQ(ok("print(powerdown(), on(), start_sys())"), "true\tfalse\tfalse\t\n");
  velmar::cmd::launch::set_launcher(std::move(previous));
  // The switch is evaluated in the script's own state.
  EXPECT_THAT(fails("cfg = 1 set_simu(true)"), HasSubstr("attempt to index a number value"));
}

TEST_F(Libraries, EveryLibraryRegistersItsNamesInOrder) {
  // The script collects the names that are not functions, so a failure prints exactly which ones
  // are missing. The count of 85 guards the list itself against a name lost in editing, and the
  // empty second value means that nothing is missing.
  EXPECT_EQ(ok(R"(
local names = {"pause_move", "resume_move", "skip_move", "stop_move", "wait_move", "movej", "movel", "move_hybrid",
  "movec", "movej_until", "movel_until", "movec_until", "move_pt", "move_pvt", "move_pvat", "start_record_trajectory",
  "end_record_trajectory", "move_trajectory", "set_force_kind", "force_mode", "end_force_mode", "force_mode_set_damping",
  "force_mode_set_mass", "force_mode_set_force_threshold", "force_mode_set_torque_threshold", "force_mode_set_limit",
  "measure_manipulation", "kinematics_forward", "kinematics_inverse", "pose_times", "pose_delta", "pose_add",
  "pose_inverse", "sdk_pose", "lua_pose", "set_tcp_force", "get_tcp_force", "set_velocity_factor", "get_velocity_factor",
  "set_payload", "set_payload_mass", "set_payload_cog", "set_gravity", "get_payload", "get_payload_mass",
  "get_payload_cog", "get_gravity", "set_tcp", "get_tcp", "teach_mode", "end_teach_mode", "get_robot_mode",
  "get_actual_joint_positions", "get_actual_joint_speeds", "get_actual_joint_acc", "get_actual_tcp_pose",
  "get_actual_flange_pose", "get_target_joint_positions", "get_target_joint_speeds", "get_target_joint_acc",
  "get_target_tcp_pose", "get_joint_torques", "get_actual_joint_torques", "get_target_joint_torques",
  "get_joint_temperatures", "get_joint_temp", "powerdown", "reboot", "start_sys", "stop_sys", "start_joint",
  "stop_joint", "on", "off", "estop", "stop", "set_simu", "enable_collision_detector", "disable_collision_detector",
  "enable_joint_limits", "disable_joint_limits", "find_zero", "set_extra_servo_params", "reset_extra_servo_params",
  "set_zero"}
local missing = {}
for _, n in ipairs(names) do if type(_G[n]) ~= "function" then missing[#missing + 1] = n end end
print(#names, table.concat(missing, ",")))"),
            "85\t\t\n");
}

// A command reads the script's global task_id and converts it to u32, so -1 makes on() raise where
// a refusal by the controller would answer false.
TEST_F(Libraries, RobotSelectionErrorsRaise) {
  // (Both robot slots are filled in this process: an empty one is met end to end, in simulation-only mode.)
  EXPECT_THAT(fails("task_id = -1 print(on())"), StartsWith("error converting Lua integer to u32"));
}

}  // namespace
}  // namespace file_libraries_test
}  // namespace cmd_test
