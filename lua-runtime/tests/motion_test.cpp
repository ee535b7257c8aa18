// The motion library against the fake controller: what each command sends, what it answers, its failures.
#include <gmock/gmock.h>

#include "controller/cmd/motion.hpp"
#include "fixture.hpp"
#include "orvik/motion.pb.h"

namespace cmd_test {
namespace file_motion_test {
namespace {

namespace mc = controller::cmd::motion::mc;
using controller::cmd::state::CmdState;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Null for a command that is not a motion command. The pointer leads into `c` itself, so it must
// not be used once `c` has been moved away; it is not const, so that handlers can answer the
// command's channels.
controller::cmd::motion::MotionCmd* motion(Command& c) { return std::get_if<controller::cmd::MotionCmd>(&c.cmd()); }

// Commands whose motion command is a T are answered `state` (a move's id channel is dropped unanswered).
template <class T>
void answer(CmdState state) {
  ctl().set_handler([state](Command& c) {
    // The null test has to come first, since the second half dereferences `m`.
    if (auto* m = motion(c); m != nullptr && std::holds_alternative<T>(*m)) {
      c.set_state(state);
      return true;
    }
    // Everything else goes on to the fake's normal handling, so the waits a script sends on its
    // own and the commands of the task's end still succeed.
    return false;
  });
}

// Commands whose motion command is a T are kept unanswered until the test ends.
template <class T>
void hold() {
  ctl().set_handler([](Command& c) {
    if (auto* m = motion(c); m != nullptr && std::holds_alternative<T>(*m)) {
      // Moving the command into the fake keeps it alive together with its channels, so the script
      // sees neither an answer nor a dropped command and goes on waiting. `m` points into the
      // moved command and is not used after this.
      ctl().hold(std::move(c));
      return true;
    }
    return false;
  });
}

// The text is searched anywhere in the command, not only at its start: "Move {" finds
// MotionCmd(Move {, but also a WaitMove { or SkipMove {, and "Force" finds both ForceCmd and the
// ForceMode motion commands. It does not find WaitMoveBufLen(0) when asked for "Move {".
std::vector<std::string> named(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& t : ctl().texts_without_sleeps()) {
    if (t.find(prefix) != std::string::npos) out.push_back(t);
  }
  return out;
}

using MotionCommands = Commands;

// After the pose come acceleration, velocity, time and radius, in that order: movej(p, 1, 0.5) is
// sent as velocity 0.5 and acc 1.0. movec has its angle before these. A nil or absent time or
// radius is sent as 0.0.
TEST_F(MotionCommands, MovesSendTheirPosesAndParametersAndAnswerTheMotionId) {
  const auto out = ok(R"(
local a = movej({j1 = 0, j2 = 1, j3 = 0, j4 = 2, j5 = 0, j6 = 0}, 1, 0.5)
local b = movel({0.3, 0, 0.4, 1.57, 0, 0, j1 = 5}, "0.2", 0.1, nil, 0.05)
local c = move_hybrid({j1 = 1, j2 = 1, j3 = 1, j4 = 1, j5 = 1, j6 = 1}, 1, 1, 2)
local d = movec({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, {j1 = 2, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 0.5, 1, 1)
print(math.type(a), b > a, c > b, d > c))");
  // The ids must grow in the order of the calls, which the script checks itself because their
  // actual values are not fixed.
  EXPECT_EQ(out, "integer\ttrue\ttrue\ttrue\t\n");
  // The movel table has both positions and a j1. It is read by position, so joint is None and j1 =
  // 5 leaves no trace. Its fourth value, 1.57, is the rotation about z, and the string "0.2" is
  // accepted as the acceleration.
  EXPECT_THAT(named("Move {"),
              ElementsAre(AllOf(HasSubstr("MoveJ { pose: Pose { kind: Joint"), HasSubstr("joint: [0.0, 1.0, 0.0, 2.0, 0.0, 0.0]"),
                                HasSubstr("MoveParam { velocity: 0.5, acc: 1.0, time: 0.0, radius: 0.0 }")),
                          AllOf(HasSubstr("MoveL { pose: Pose { kind: Cartesian"), HasSubstr("Position { x: 0.3, y: 0.0, z: 0.4 }"),
                                HasSubstr("EulerZyx { x: 0.0, y: 0.0, z: 1.57 }"), HasSubstr("joint: None"),
                                HasSubstr("MoveParam { velocity: 0.1, acc: 0.2, time: 0.0, radius: 0.05 }")),
                          AllOf(HasSubstr("MoveHybrid"), HasSubstr("time: 2.0, radius: 0.0")),
                          AllOf(HasSubstr("MoveC { pose_via: Pose { kind: Joint, cart: None, cart_frame_index: None, "
                                          "cart_frame: None, joint: Some(JointPose { joint: [1.0, 0.0, 0.0, 0.0, 0.0, 0.0] }) }, pose: Pose { kind: "
                                          "Joint, cart: None, cart_frame_index: None, cart_frame: None, joint: "
                                          "Some(JointPose { joint: [2.0, 0.0, 0.0, 0.0, 0.0, 0.0] }) }, rad: 0.5 }"))));
}

// A base that is itself a Cartesian table becomes the pose's custom frame. A joint table or a
// number as base is passed over without an error, and the move is then sent with no frame at all.
TEST_F(MotionCommands, ACartesianBaseBecomesTheFrameOfThePose) {
  EXPECT_EQ(ok(R"(disable_auto_sync()
movej({0.3, 0, 0.4, 0, 0, 0, base = {0, 0, 0.1, 0, 0, 0}}, 1, 1)
movej({0.3, 0, 0.4, 0, 0, 0, base = {j1 = 1}}, 1, 1)
movej({0.3, 0, 0.4, 0, 0, 0, base = 5}, 1, 1)
local t = {0.3, 0, 0.4, 0, 0, 0} t.base = t
movej(t, 1, 1))"),
            "");
  const auto moves = named("Move {");
  // Ends the test on a wrong count, as the lines below index into the list.
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_THAT(moves[0], AllOf(HasSubstr("cart_frame: Some("), HasSubstr("Custom"), HasSubstr("z: 0.1")));
  EXPECT_THAT(moves[1], HasSubstr("cart_frame: None"));
  EXPECT_THAT(moves[2], HasSubstr("cart_frame: None"));
  // A table that is its own base: its base is read once, without its own base.
  EXPECT_THAT(moves[3], AllOf(HasSubstr("cart_frame: Some("), HasSubstr("z: 0.4")));
}

TEST_F(MotionCommands, MoveFailuresRaiseTheRobotErrorsDebugForm) {
  // The refused move never gets its motion id, so the script has no id to answer and raises.
  answer<mc::Move>(CmdState::ignored());
  EXPECT_EQ(fails("movej({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1, 1)"), "Cmd(Ignored)");
  EXPECT_EQ(fails("movec({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, {j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 0, 1, 1)"), "Cmd(Ignored)");
  // Conversions fail before anything is sent.
  ctl().clear();
  EXPECT_EQ(fails("movel({0.3, 0, 0.4, 0, 0}, 1, 1)"),
            "error converting Lua nil to f64 (expected number or string coercible to number)");
  // The plain arguments are converted before the table's contents are read: the empty table would
  // fail as well, but the error names argument 2.
  EXPECT_THAT(fails("movel({}, 'fast', 1)"), StartsWith("bad argument #2: error converting Lua string to f64"));
  EXPECT_THAT(fails("movej(1, 1, 1)"), StartsWith("bad argument #1: error converting Lua integer to table"));
  EXPECT_THAT(named("Move {"), IsEmpty());
}

// A joint table is read for every joint of the arm: a missing or misspelt key raises an error naming it, before
// anything is sent, instead of moving the joints it leaves out to 0 rad. A table for more joints than the arm
// has reaches the robot handle, which refuses it.
TEST_F(MotionCommands, JointTablesMissingAKeyRaiseAndMoveNothing) {
  // Keys are looked up from j1 upwards and the first one missing is named, so {j1 = 0.5} reports
  // "j2" and not the others. They are case-sensitive: with J3 in place of j3 the error names "j3".
  const std::string missing_j2 = R"(missing "j2" in the joint pose table (the robot has 6 joints, "j1" to "j6"))";
  const std::string missing_j3 = R"(missing "j3" in the joint pose table (the robot has 6 joints, "j1" to "j6"))";
  const std::string missing_j6 = R"(missing "j6" in the joint pose table (the robot has 6 joints, "j1" to "j6"))";
  const std::string full = "{j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}";
  const std::string five = "{j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0}";
  // An empty table given to movej counts as a joint table and misses "j1". A key that is there but
  // holds no number has an error of its own, which names the joint and the type found. The movec
  // cases swap the full and the short table, so that both of its poses are covered.
  const struct {
    std::string code;
    std::string error;
  } cases[] = {
      {"movej({j1 = 0.6, j2 = 0, J3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0}, 1, 1)", missing_j3},
      {"movej({j1 = 0.5}, 1, 1)", missing_j2},
      {"movej({}, 1, 1)", R"(missing "j1" in the joint pose table (the robot has 6 joints, "j1" to "j6"))"},
      {"movej({j1 = 0, j2 = 0, j3 = {}, j4 = 0, j5 = 0, j6 = 0}, 1, 1)",
       R"("j3" of the joint pose table: error converting Lua table to f64 (expected number or string coercible to number))"},
      {"movel(" + five + ", 1, 1)", missing_j6},
      {"move_hybrid(" + five + ", 1, 1)", missing_j6},
      {"movec(" + five + ", " + full + ", 0, 1, 1)", missing_j6},
      {"movec(" + full + ", " + five + ", 0, 1, 1)", missing_j6},
      {"movej_until(" + five + ", 1, 1, nil, function() return true end)", missing_j6},
      {"movec_until(" + full + ", {j1 = 0}, 0, 1, 1, nil, function() return true end)", missing_j2},
      {"move_pt(" + five + ", 0.1)", missing_j6},
      {"move_pvat({j1 = 0, j2 = 0.5, j3 = 1}, 0, 0, 0.1)", R"(missing "j4" in the joint pose table (the robot has 6 joints, "j1" to "j6"))"},
      {"kinematics_forward(" + five + ")", missing_j6},
      {"kinematics_inverse(" + five + ")", missing_j6},
      {"kinematics_inverse({0.3, 0, 0.4, 0, 0, 0}, {j1 = 0})", missing_j2},
      {"measure_manipulation({j1 = 0.5})", missing_j2},
      {"pose_times(" + full + ", " + five + ")", missing_j6},
      {"pose_inverse(" + five + ")", missing_j6},
      {"force_mode(" + five + ", {})", missing_j6},
      {"set_tcp(" + five + ")", missing_j6},
      // Seven joints reach the handle whole and are refused there.
      {"movej({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0}, 1, 1)",
       R"(Custom("the target has 7 joint values, the robot has 6 joints"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared for each case, so that the checks below see only what this script sent.
    ctl().clear();
    EXPECT_EQ(fails(c.code), c.error);
    // One fragment for each kind of command the cases could have sent. The waits for queued motion
    // are allowed, as their text, WaitMoveBufLen(0), matches none of them.
    for (const char* kind : {"Move {", "MoveP", "Kinematics", "Manipulation", "Tcp", "ForceMode"}) {
      EXPECT_THAT(named(kind), IsEmpty()) << kind;
    }
  }
}

// Numbers that are not finite and joint targets beyond the limits in force (±2.79 rad here) are the robot
// handle's to refuse: the script gets the error (set_tcp its false), and nothing moves or is set.
TEST_F(MotionCommands, BadNumbersAndTargetsBeyondTheLimitsRaiseAndMoveNothing) {
  // The limits in force come from the published status. Putting them in a constructor and
  // destructor pair makes sure they are withdrawn however the test body is left, so they cannot
  // leak into a later test.
  struct Limits {
    Limits() {
      controller::status::Status s;
      // One entry for each of the six joints, with -2.79 and 2.79 as the bounds that the joint 3
      // case runs into.
      for (int k = 0; k < 6; ++k) s.joint_limits.push_back({-2.79, 2.79, 10, 3});
      arms().publish(s);
    }
    ~Limits() { arms().publish({}); }  // the other tests move without limits
  } limits;
  // 0/0 is NaN in Lua and math.huge is infinity. The messages name the value by its meaning:
  // position 4 of a table is the rotation about z, position 5 the one about y, and joints are
  // counted from 1. A joint target of 3 is refused as it lies above 2.79. The NaN given as third
  // argument is reported as the velocity, in keeping with the order acceleration, velocity.
  const struct {
    std::string code;
    std::string error;
  } cases[] = {
      {"movel({0.3, 0, 0.4, 0/0, 0, 0}, 1, 1)",
       R"(Custom("rotation euler_zyx z of the target is NaN, not a finite number"))"},
      {"movej({0.3, 0, 0.4, 0, math.huge, 0}, 1, 1)",
       R"(Custom("rotation euler_zyx y of the target is inf, not a finite number"))"},
      {"movej({j1 = 0, j2 = 0, j3 = 3, j4 = 0, j5 = 0, j6 = 0}, 1, 1)",
       R"(Custom("joint 3 of the target is 3, beyond its limit 2.79"))"},
      {"movej({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1, 0/0)",
       R"(Custom("velocity of the move is NaN, not a finite number"))"},
      {"move_pt({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 0)",
       R"(Custom("duration of the point is 0, below one control cycle of 0.01"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ctl().clear();
    EXPECT_EQ(fails(c.code), c.error);
    EXPECT_THAT(named("Move {"), IsEmpty());
    EXPECT_THAT(named("MoveP"), IsEmpty());
  }
  // Drops what the last case sent, so that the Tcp check below concerns this script alone.
  ctl().clear();
  EXPECT_EQ(ok("print(set_tcp({0, 0, 0.1, math.huge, 0, 0}))"), "false\t\n");
  EXPECT_THAT(named("Tcp"), IsEmpty());
}

TEST_F(MotionCommands, WaitsAndControlsAnswerTheirOutcome) {
  // Auto sync is off here, so the waits in the list below are those the script asked for, apart
  // from the one of the task's end.
  EXPECT_EQ(ok("disable_auto_sync() print(wait_move(), wait_move(0), wait_move(7), skip_move(), resume_move(), "
               "pause_move(), stop_move())"),
            "true\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\t\n");
  // wait_move without an id and with id 0 both wait for the motion buffer to empty; only the
  // nonzero 7 waits for that one motion. Pause and resume go out as system commands, unlike stop
  // and skip. The last two entries come from the task's end.
  EXPECT_THAT(sent(), ElementsAre("MotionCmd(WaitMoveBufLen(0))", "MotionCmd(WaitMoveBufLen(0))",
                                  "MotionCmd(WaitMove { motion_id: 7 })", "MotionCmd(SkipMove { motion_id: 0 })",
                                  "SystemCmd(ResumeMove)", "SystemCmd(PauseMove)", "MotionCmd(StopMove)",
                                  "MotionCmd(WaitMoveBufLen(0))", "MotionCmd(StopMove)"));
  // With the stop refused, stop_move answers false and does not raise.
  answer<mc::StopMove>(CmdState::ignored());
  EXPECT_EQ(ok("print(stop_move())"), "false\t\n");
}

TEST_F(MotionCommands, UntilMovesSkipWhenTheConditionHolds) {
  // The fake would otherwise answer the wait for the move at once, and the call could return
  // before the condition had been polled three times. The condition's first two results are false
  // and the third is an empty table, which Lua counts as true; n staying at 3 shows that it is not
  // called again afterwards.
  hold<mc::WaitMove>();
  EXPECT_EQ(ok(R"(local n = 0
print(movej_until({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1, 1, nil, function() n = n + 1 return n >= 3 and {} end), n))"),
            "true\t3\t\n");
  // The move (never blended), its wait (held here), and the skip.
  // The wait for earlier motion (need_auto_sync is on), the move (never blended), its wait (held here), the skip;
  // then the task's own end.
  EXPECT_THAT(named("Move"), ElementsAre("MotionCmd(WaitMoveBufLen(0))", AllOf(HasSubstr("MoveJ"), HasSubstr("radius: 0.0")),
                                         StartsWith("MotionCmd(WaitMove {"), "MotionCmd(SkipMove { motion_id: 0 })",
                                         "MotionCmd(WaitMoveBufLen(0))", "MotionCmd(WaitMoveBufLen(0))",
                                         "MotionCmd(StopMove)"));
}

TEST_F(MotionCommands, UntilConditionsMayWaitThemselves) {
  // Holding the move's wait leaves the condition as the only thing that can end the call.
  hold<mc::WaitMove>();
  // The condition sleeps and reads the status (host calls of its own) between the polls of the motion wait.
  EXPECT_EQ(ok(R"(local n = 0
local r = movel_until({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1, 1, nil, function() sleep(5) n = n + 1 return n == 2 and get_robot_mode() ~= nil end)
stdout(tostring(r) .. " " .. n))"),
            "true 2");
  // The condition holds on its second poll, and the skip is sent once only, even though the
  // condition made waits of its own in between.
  EXPECT_THAT(named("SkipMove"), ::testing::SizeIs(1));
}

// Nothing is held here, so the wait is answered and the move ends by itself. The call then returns
// the outcome of that wait: true at first, and false once the controller ignores it. A condition
// that returns no value counts as not holding.
TEST_F(MotionCommands, UntilMovesReturnTheWaitWhenTheConditionNeverHolds) {
  EXPECT_EQ(ok("print(movel_until({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1, 1, 2, function() end))"), "true\t\n");
  EXPECT_THAT(named("SkipMove"), IsEmpty());
  answer<mc::WaitMove>(CmdState::ignored());
  EXPECT_EQ(ok("print(movec_until({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, {j1 = 2, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 0, 1, 1, nil, function() return false end))"), "false\t\n");
}

// An error in the condition ends the call with the error's own text and sends no skip, so the
// motion already started is left to run on.
TEST_F(MotionCommands, UntilMovesRaiseTheConditionsErrorAndKeepMoving) {
  hold<mc::WaitMove>();
  EXPECT_EQ(fails("movej_until({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1, 1, nil, function() error('cond broke', 0) end)"), "cond broke");
  EXPECT_THAT(named("SkipMove"), IsEmpty());
  // The function stands where the time belongs. An optional time cannot be left out by moving the
  // condition forward; nil has to be passed in its place.
  EXPECT_THAT(fails("movej_until({j1 = 1, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1, 1, function() return true end)"),
              StartsWith("bad argument #4: error converting Lua function to f64"));
}

// A single number for velocity or acceleration is given to each joint, while a table gives one
// value per joint: from {0.1, ..., 0.6} joint 2 gets 0.2 and joint 6 gets 0.6. Values the call
// does not take are sent as Some(0.0), not as None. The duration comes last and may be a numeric
// string.
TEST_F(MotionCommands, PointStreamsSendOnePointPerJoint) {
  EXPECT_EQ(ok(R"(local p = {j1 = 0, j2 = 0.5, j3 = 1, j4 = 0, j5 = 0, j6 = 0}
print(move_pt(p, 0.1), move_pvt(p, 0.2, 0.1), move_pvt(p, 1, 0.1),
      move_pvat(p, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 0, "0.1")))"),
            "true\ttrue\ttrue\ttrue\t\n");
  const auto points = named("MoveP");
  // Ends the test on a wrong count before the points are indexed.
  ASSERT_EQ(points.size(), 4u);
  EXPECT_THAT(points[0], StartsWith("MotionCmd(MoveP { duration: 0.1, data: [JointMove { pose: 0.0, velocity: Some(0.0), "
                                    "acc: Some(0.0) }, JointMove { pose: 0.5, velocity: Some(0.0), acc: Some(0.0) }, "
                                    "JointMove { pose: 1.0, velocity: Some(0.0), acc: Some(0.0) }"));
  EXPECT_THAT(points[1], HasSubstr("JointMove { pose: 0.5, velocity: Some(0.2), acc: Some(0.0) }"));
  EXPECT_THAT(points[2], HasSubstr("JointMove { pose: 0.5, velocity: Some(1.0), acc: Some(0.0) }"));
  EXPECT_THAT(points[3], AllOf(HasSubstr("JointMove { pose: 0.5, velocity: Some(0.2), acc: Some(0.0) }"),
                               HasSubstr("JointMove { pose: 0.0, velocity: Some(0.6), acc: Some(0.0) }")));
}

// Lists of two and of five values do not fit the six joints, so both calls answer false. Values of
// the wrong type raise an error instead.
TEST_F(MotionCommands, PointStreamsOfTheWrongLengthSendNothing) {
  EXPECT_EQ(ok(R"(local p = {j1 = 0, j2 = 0.5, j3 = 1, j4 = 0, j5 = 0, j6 = 0}
print(move_pvt(p, {0.1, 0.2}, 0.1), move_pvat(p, 0, {1, 2, 3, 4, 5}, 0.1)))"),
            "false\tfalse\t\n");
  EXPECT_THAT(named("MoveP"), IsEmpty());
  // A value that is not a number is refused rather than skipped (the rest would slide onto other joints).
  EXPECT_EQ(fails("move_pvt({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, {0.1, 0.2, true, 0.3, 0.4, 0.5, 0.6}, 1)"),
            "error converting Lua boolean to f64 (expected number or string coercible to number)");
  // A numeric string is not taken in place of the number or table, although the duration does
  // accept one. nil is refused too, so a velocity or acceleration cannot be left out.
  EXPECT_EQ(fails("move_pvt({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, '0.5', 1)"), "error converting Lua value to number or table");
  EXPECT_EQ(fails("move_pvat({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 0, nil, 1)"), "error converting Lua value to number or table");
  EXPECT_THAT(named("MoveP"), IsEmpty());
  answer<mc::MoveP>(CmdState::ignored());
  // A point the controller refuses raises, where a list of the wrong length answers false.
  EXPECT_EQ(fails("move_pt({j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 1)"), "Cmd(Ignored)");
}

TEST_F(MotionCommands, TrajectoriesAreRecordedStoredAndReplayed) {
  // The handler plays the part of the controller's recorder: it supplies the recorded trajectory
  // and the id of a replay, then returns false so that the fake finishes these commands in its
  // normal way.
  ctl().set_handler([](Command& c) {
    if (auto* m = motion(c)) {
      if (auto* e = std::get_if<mc::EndRecordTrajectory>(m)) {
        controller::cmd::motion::Trajectory t;
        t.kind = 1;  // PVT
        auto& point = t.data.emplace_back();
        point.duration = 0.1;
        // The joints stand at 0, 0.1, up to 0.5, with neither velocity nor acceleration given.
        for (int k = 0; k < 6; ++k) point.joints.push_back({0.1 * k, std::nullopt, std::nullopt});
        e->tx.send(std::move(t));
      }
      // Without an id the replay would have nothing to answer; the command's sn serves, and the
      // script checks only that it got an integer.
      if (auto* t = std::get_if<mc::MoveTrajectory>(m)) (void)t->id_ch.send(c.sn());
    }
    return false;
  });
  // A number is accepted as a name, so 7 works like "t1". The raw string leaves \0 for Lua to turn
  // into a zero byte. A bad name answers false when a recording is stored, but raises when one is
  // replayed; a well-formed name under which nothing is stored raises Cmd(Ignored).
  EXPECT_EQ(ok(R"(print(start_record_trajectory(), start_record_trajectory(0.05), end_record_trajectory("t1"),
      end_record_trajectory(7), end_record_trajectory("../x"), end_record_trajectory("a\0b"))
print(math.type(move_trajectory("t1")), pcall(move_trajectory, "none"))
print(pcall(move_trajectory, "a/b")))"),
            "true\ttrue\ttrue\ttrue\tfalse\tfalse\t\ninteger\tfalse\tCmd(Ignored)\t\n"
            "false\tCustom(\"invalid trajectory name\")\t\n");
  EXPECT_THAT(named("StartRecordTrajectory"),
              ElementsAre(HasSubstr("kind: 1, duration: 0.0"), HasSubstr("kind: 1, duration: 0.05")));
  // Just the two valid names got as far as a command: "../x" and "a\0b" were turned down before
  // anything was sent, and so left the controller's recorder untouched.
  EXPECT_THAT(named("EndRecordTrajectory"), ::testing::SizeIs(2));
  // The replay of "none" fails before a command is sent, so only "t1" shows up here.
  EXPECT_THAT(named("MoveTrajectory"), ::testing::SizeIs(1));
}

TEST_F(MotionCommands, ForceModeCommandsSendTheirValues) {
  // The limits are given by position with the rotations in the order z, y, x, so 0.3, 0.2, 0.1 is
  // sent as x: 0.1, y: 0.2, z: 0.3. In the wrench a field that is not a number counts as 0, as
  // torque_x = "x" does, and so do absent ones.
  EXPECT_EQ(ok(R"(print(set_force_kind(11), set_force_kind(11, 5), set_force_kind(3), force_mode_set_damping(0.5),
      force_mode_set_mass(2), force_mode_set_force_threshold(3), force_mode_set_torque_threshold(4),
      force_mode_set_limit({-0.1, -0.1, -0.1, 0.3, 0.2, 0.1}, {0.1, 0.1, 0.1, 0, 0, 0}),
      force_mode({0, 0, 0.05, 0, 0, 0}, {force_z = -10, torque_x = "x"}), end_force_mode()))"),
            "true\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\ttrue\t\n");
  // A missing second argument of set_force_kind is sent as 170, and the kind 3 goes out as 0 with
  // the call still answering true. Each force_mode_set command fills in its own field and leaves
  // the other three None.
  EXPECT_THAT(named("Force"),
              ElementsAre("ForceCmd(SetForceKind(11, 170))", "ForceCmd(SetForceKind(11, 5))", "ForceCmd(SetForceKind(0, 170))",
                          "MotionCmd(ForceModeSet { damping: Some(0.5), mass: None, force_threshold: None, torque_threshold: None })",
                          "MotionCmd(ForceModeSet { damping: None, mass: Some(2.0), force_threshold: None, torque_threshold: None })",
                          "MotionCmd(ForceModeSet { damping: None, mass: None, force_threshold: Some(3.0), torque_threshold: None })",
                          "MotionCmd(ForceModeSet { damping: None, mass: None, force_threshold: None, torque_threshold: Some(4.0) })",
                          "MotionCmd(ForceModeLimit { min: vqz_twist { trans: vqz_translation { x: -0.1, y: -0.1, z: -0.1 }, "
                          "rot: vqz_translation { x: 0.1, y: 0.2, z: 0.3 } }, max: vqz_twist { trans: vqz_translation { x: "
                          "0.1, y: 0.1, z: 0.1 }, rot: vqz_translation { x: 0.0, y: 0.0, z: 0.0 } } })",
                          AllOf(StartsWith("MotionCmd(ForceMode { limit: CartesianPose { position: Some(Position { x: 0.0, "
                                           "y: 0.0, z: 0.05 })"),
                                HasSubstr("wrench: vqz_wrench { force: vqz_translation { x: 0.0, y: 0.0, z: -10.0 }, torque: "
                                          "vqz_translation { x: 0.0, y: 0.0, z: 0.0 } }")),
                          "MotionCmd(ForceModeEnd)"));
  // 256 is one more than a u8 can hold, so it raises and is not wrapped round to 0.
  EXPECT_THAT(fails("set_force_kind(11, 256)"), StartsWith("bad argument #2: error converting Lua integer to u8"));
  EXPECT_EQ(fails("force_mode({0, 0, 0.05}, {})"),
            "error converting Lua nil to f64 (expected number or string coercible to number)");
  // A setting the controller ignores answers false, while the short limit table above raised.
  answer<mc::ForceModeSet>(CmdState::ignored());
  EXPECT_EQ(ok("print(force_mode_set_damping(1))"), "false\t\n");
}

}  // namespace
}  // namespace file_motion_test
}  // namespace cmd_test
