// Motion operations: groups, moves and their ids, frame references, speed moves, waits, control commands,
// teaching and force control, and their log lines.
#include <gtest/gtest.h>

#include "orvik/motion.pb.h"
#include "controller/cmd/messages.hpp"
#include "proto/pose_math.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_motion_test {
namespace {

using namespace std::chrono_literals;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Pose;
using velmar::cmd::Robot;
namespace mc = controller::cmd::motion::mc;
namespace mk = controller::cmd::motion::move_kind;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;

// Gives a pointer into the command's variant, or null when the command is not a motion command.
// The pointer is valid as long as `c` is, so handlers test it for null, use it on the spot and
// copy out whatever a check needs after the run.
controller::cmd::motion::MotionCmd* motion(Command& c) {
  return std::get_if<controller::cmd::MotionCmd>(&c.cmd());
}

// Fills in the motion group and the clock and leaves the other fields at their defaults. Published
// before an operation runs, it decides whether that operation has to switch groups first.
controller::status::Status in_group(std::int32_t group, std::uint64_t stamp) {
  controller::status::Status s;
  s.tg_group = group;
  s.clock_ms = stamp;
  return s;
}

// The kind is set even for an empty list. `joint_pose({})` is therefore a joint pose whose joint
// list was never created, which is how the "movej empty" case gets its count of 0.
Pose joint_pose(std::initializer_list<double> q) {
  Pose p;
  p.set_kind(orvik::posture::pose::JOINT);
  for (double v : q) p.mutable_joint()->add_joint(v);
  return p;
}

/// A target for the six-joint arm of the fake: `first` for joint 1, 0 for the others.
Pose six(double first) { return joint_pose({first, 0, 0, 0, 0, 0}); }

/// A point of a point stream with `n` joint entries.
std::vector<orvik::motion::JointMove> point(std::size_t n) {
  // Entry k sits at 0.1 * k, so `point(6)` holds 0, 0.1, 0.2, 0.3, 0.4 and 0.5.
  std::vector<orvik::motion::JointMove> p(n);
  for (std::size_t k = 0; k < n; ++k) p[k].set_pose(0.1 * static_cast<double>(k));
  return p;
}

// No status is published here, and `movej` finds its group already in force: neither a wait nor a
// group change goes out. `names()` leaves out sleeps while `texts()` counts them, hence one name
// but two texts.
TEST(Motion, MoveInTheGroupInForceQueuesOnlyTheMove) {
  FakeRobot f;
  const auto id = run(Robot{*f.rc}.movej(joint_pose({0.1, 0.2, 0, 0, 0, 0}), {}));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(f.controller.names(), (Strings{"Move"}));
  EXPECT_EQ(*id, f.controller.serials()[0]);  // the id is the move command's serial
  EXPECT_EQ(f.controller.texts().size(), 2u);
}

// Each operation that needs another group first waits until the move buffer is empty, then
// switches, then queues its motion. The table pins the group each operation asks for: 0 for
// `movej`, `movel`, `movec` and `speedj`, 1 for `move_pvat`, 2 for `towardj`, 3 for `move_hybrid`.
TEST(Motion, GroupChangeWaitsForEarlierMotionsFirst) {
  struct Case {
    const char* name;
    std::function<velmar::cmd::Async<std::uint32_t>(const Robot&)> call;
    std::string motion;
    std::uint32_t group;
  };
  const Case cases[] = {
      {"movej", [](const Robot& r) { return r.movej(six(1), {}); }, "Move", 0},
      {"movel", [](const Robot& r) { return r.movel(six(1), {}); }, "Move", 0},
      {"movec", [](const Robot& r) { return r.movec(six(1), six(2), 0.5, {}); }, "Move", 0},
      {"towardj", [](const Robot& r) { return r.towardj(six(1), {}); }, "Move", 2},
      {"move_hybrid", [](const Robot& r) { return r.move_hybrid(six(1), {}); }, "Move", 3},
      {"speedj", [](const Robot& r) { return r.speedj(*six(0).mutable_joint(), {}); }, "SpeedJoint", 0},
      {"move_pvat", [](const Robot& r) { return r.move_pvat(point(6), 1.0); }, "MoveP", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    // Group 7 differs from every group in the table, so each case has to switch. With a group such
    // as 0, the cases that ask for 0 would skip the wait and the switch, and the list of names
    // would no longer match.
    f.publish(in_group(7, 1));  // no operation's group
    std::optional<vqz_tg_group_type> requested;
    std::optional<std::uint32_t> waited;
    // The handler just looks on: returning false leaves the command to the fake's own answer,
    // which is why the operations still succeed and an id comes back. A handler that sets the
    // state itself returns true.
    f.controller.set_handler([&](Command& cmd) {
      if (auto* m = motion(cmd)) {
        if (auto* g = std::get_if<mc::SetTgGroup>(m)) requested = g->group;
        if (auto* w = std::get_if<mc::WaitMoveBufLen>(m)) waited = w->len;
      }
      return false;
    });
    const auto id = run(c.call(Robot{*f.rc}));
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(f.controller.names(), (Strings{"WaitMoveBufLen", "SetTgGroup", c.motion}));
    // A length of 0 means the wait lasts until no motion is left in the buffer, so the group does
    // not change under a queued move.
    EXPECT_EQ(waited, std::optional<std::uint32_t>(0));
    ASSERT_TRUE(requested);
    EXPECT_EQ(static_cast<std::uint32_t>(*requested), c.group);
    // `serials()` counts the sleeps that `names()` hides. The motion is third by name but fifth by
    // serial, at index 4, and its serial, not that of the wait or the switch, is the id handed
    // back.
    EXPECT_EQ(*id, f.controller.serials().at(4));  // wait, sleep, group, sleep, motion
  }
}

// Every joint target, whichever operation carries it, holds one value per joint of the arm: a shorter or longer
// list is refused with the arm's joint count named, before anything reaches the controller (a short list would
// have moved the missing joints to 0 rad).
TEST(Motion, JointListsOfAnotherCountAreRefusedBeforeAnythingIsSent) {
  auto db = rc_test::tool().kvdb->db("");
  orvik::motion::Trajectory stored;
  // The bad sample stands between two good ones. The expected error counts samples from 1 and
  // names "sample 2", so a check of the first sample alone would not pass, and nothing may be sent
  // for sample 1 before sample 2 has been looked at.
  for (std::size_t n : {6u, 5u, 6u}) {
    auto* sample = stored.add_data();
    sample->set_duration(0.1);
    for (const auto& j : point(n)) *sample->add_joints() = j;
  }
  ASSERT_TRUE(db->save_trajectory("motion_short_sample", stored));

  Pose five = joint_pose({0.6, 0, 1.57, 0, 1.57});
  Pose seven = joint_pose({0.6, 0, 1.57, 0, 1.57, 0, 0});
  Pose one = joint_pose({0.5});
  // The bare joint list, for the operations that take a list of joints instead of a pose:
  // `speedj`, `measure_manipulation` and the `refer` argument of `kinematics_inverse`.
  orvik::posture::JointPose five_list = five.joint();
  struct Case {
    const char* name;
    std::function<velmar::Result<void>(const Robot&)> call;
    std::string display;
  };
  // The operations return results with different value types. This drops the value and passes the
  // error on unchanged, so that one table can hold them all.
  const auto drop = [](auto r) -> velmar::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Each row gives one argument of the wrong length and keeps any other joint argument at six
  // values, so the message must name the right culprit: for `movec`, a short first pose is
  // reported as `pose_via` and a short second one as the target. The "movej one" row also pins the
  // singular "1 joint value".
  const Case cases[] = {
      {"movej short", [&](const Robot& r) { return drop(run(r.movej(five, {}))); },
       "error: the target has 5 joint values, the robot has 6 joints"},
      {"movej one", [&](const Robot& r) { return drop(run(r.movej(one, {}))); },
       "error: the target has 1 joint value, the robot has 6 joints"},
      {"movej long", [&](const Robot& r) { return drop(run(r.movej(seven, {}))); },
       "error: the target has 7 joint values, the robot has 6 joints"},
      {"movej empty", [&](const Robot& r) { return drop(run(r.movej(joint_pose({}), {}))); },
       "error: the target has 0 joint values, the robot has 6 joints"},
      {"movel", [&](const Robot& r) { return drop(run(r.movel(five, {}))); },
       "error: the target has 5 joint values, the robot has 6 joints"},
      {"towardj", [&](const Robot& r) { return drop(run(r.towardj(five, {}))); },
       "error: the target has 5 joint values, the robot has 6 joints"},
      {"move_hybrid", [&](const Robot& r) { return drop(run(r.move_hybrid(five, {}))); },
       "error: the target has 5 joint values, the robot has 6 joints"},
      {"movec via", [&](const Robot& r) { return drop(run(r.movec(five, six(1), 0, {}))); },
       "error: pose_via has 5 joint values, the robot has 6 joints"},
      {"movec end", [&](const Robot& r) { return drop(run(r.movec(six(1), five, 0, {}))); },
       "error: the target has 5 joint values, the robot has 6 joints"},
      {"speedj", [&](const Robot& r) { return drop(run(r.speedj(five_list, {}))); },
       "error: the speed has 5 joint values, the robot has 6 joints"},
      {"move_pvat", [&](const Robot& r) { return drop(run(r.move_pvat(point(5), 1.0))); },
       "error: the point has 5 joint values, the robot has 6 joints"},
      {"move_trajectory", [&](const Robot& r) { return drop(run(r.move_trajectory("motion_short_sample", ""))); },
       "error: sample 2 has 5 joint values, the robot has 6 joints"},
      {"kinematics_forward", [&](const Robot& r) { return drop(run(r.kinematics_forward(five))); },
       "error: the pose has 5 joint values, the robot has 6 joints"},
      {"kinematics_inverse", [&](const Robot& r) { return drop(run(r.kinematics_inverse(five, std::nullopt))); },
       "error: the pose has 5 joint values, the robot has 6 joints"},
      {"kinematics_inverse refer", [&](const Robot& r) { return drop(run(r.kinematics_inverse(six(1), five_list))); },
       "error: refer has 5 joint values, the robot has 6 joints"},
      {"pose_add", [&](const Robot& r) { return drop(run(r.pose_add(five, six(0)))); },
       "error: the pose has 5 joint values, the robot has 6 joints"},
      {"pose_times", [&](const Robot& r) { return drop(run(r.pose_times(six(0), five))); },
       "error: the pose has 5 joint values, the robot has 6 joints"},
      {"pose_inverse", [&](const Robot& r) { return drop(run(r.pose_inverse(seven))); },
       "error: the pose has 7 joint values, the robot has 6 joints"},
      {"measure_manipulation", [&](const Robot& r) { return drop(run(r.measure_manipulation(five_list))); },
       "error: the joint list has 5 joint values, the robot has 6 joints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row, so that an empty `names()` speaks for this call alone.
    FakeRobot f;
    const auto r = c.call(Robot{*f.rc});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), velmar::Error::Kind::Custom);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(f.controller.names(), Strings{});
  }

  // The same lists of the arm's count pass, and a Cartesian pose has no joint list to count.
  FakeRobot f;
  const Robot robot{*f.rc};
  // Just the kind is set. The pose carries no joint list at all, yet it must not be refused as a
  // list of 0 values the way the empty joint pose above is.
  Pose cartesian;
  cartesian.set_kind(orvik::posture::pose::CARTESIAN);
  EXPECT_TRUE(run(robot.movej(six(0.6), {})));
  EXPECT_TRUE(run(robot.movel(cartesian, {})));
  EXPECT_TRUE(run(robot.kinematics_forward(cartesian)));
  EXPECT_EQ(f.controller.names(), (Strings{"Move", "Move", "KinematicsForward"}));
  // The trajectory lives in the store of the shared `tool()`, not in a `FakeRobot`, so it does not
  // go away with the fakes and is removed by hand.
  db->delete_trajectory("motion_short_sample");
}

// The three steps of a group change depend on each other: once the switch is refused, `movej`
// returns that refusal and sends no `Move`, which would otherwise run in the wrong group.
TEST(Motion, FailedGroupSwitchQueuesNoMotion) {
  FakeRobot f;
  // `movej` asks for group 0, so with group 1 in force it has to switch and reaches the refusal
  // below.
  f.publish(in_group(1, 1));
  f.controller.set_handler([](Command& c) {
    if (auto* m = motion(c); m && std::holds_alternative<mc::SetTgGroup>(*m)) {
      c.set_state(CmdState::faild(CmdError::Kind::Moving));
      return true;
    }
    return false;
  });
  const auto id = run(Robot{*f.rc}.movej(six(1), {}));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().debug(), "Cmd(Faild(Moving))");
  EXPECT_EQ(f.controller.names(), (Strings{"WaitMoveBufLen", "SetTgGroup"}));
}

// How the controller's answer to a move becomes the caller's error. A refusal keeps its reason, as
// in `Cmd(Faild(MotorMode))`, except `Stopping`, which turns into a custom text and counts as
// refused for now; the other rows count as failed. A move that succeeds without sending an id ends
// as `Cmd(Ignored)`, the same as one that was ignored.
TEST(Motion, RefusedOrUnansweredMoves) {
  using Refusal = velmar::Error::Refusal;
  struct Case {
    const char* name;
    std::function<bool(Command&)> answer;
    std::string debug;
    Refusal refusal;
  };
  const Case cases[] = {
      {"refused", [](Command& c) { c.set_state(CmdState::faild(CmdError::Kind::MotorMode)); return true; },
       "Cmd(Faild(MotorMode))", Refusal::Failed},
      // Taken while a stop ramps the arm down: refused for now, in words that say why.
      {"during a stop's ramp", [](Command& c) { c.set_state(CmdState::faild(CmdError::Kind::Stopping)); return true; },
       "Custom(\"a stop is under way\")", Refusal::ForNow},
      {"ignored", [](Command& c) { c.set_state(CmdState::ignored()); return true; }, "Cmd(Ignored)", Refusal::Failed},
      // Taken, but no id sent: the operation cannot name the motion.
      {"no id", [](Command& c) { c.set_state(CmdState::running()); c.set_state(CmdState::success()); return true; },
       "Cmd(Ignored)", Refusal::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    // Just the `Move` gets the row's answer. Anything else falls through to the fake, so the error
    // can come from nowhere but the move itself.
    f.controller.set_handler([&](Command& cmd) {
      if (auto* m = motion(cmd); m && std::holds_alternative<mc::Move>(*m)) return c.answer(cmd);
      return false;
    });
    const auto id = run(Robot{*f.rc}.movel(six(1), {}));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().debug(), c.debug);
    EXPECT_EQ(id.error().refusal(), c.refusal);
  }
}

// A pose can name a stored frame. `movel` looks it up and puts it into the pose before sending; if
// the lookup fails, the call ends with the error and not even a wait or a group change has gone
// out.
TEST(Motion, FrameReferencesAreResolvedBeforeAnythingIsQueued) {
  auto db = rc_test::tool().kvdb->db("");
  orvik::posture::CartesianFrame frame;
  frame.mutable_position()->set_x(0.25);
  ASSERT_TRUE(db->save_frame("motion_frame", frame));
  // Written as raw bytes instead of through `save_frame`, since the value must not decode as a
  // frame. The key is the name used below, `motion_broken`, with `frame_` in front. The caller
  // sees the same error as for a frame that does not exist.
  db->set("frame_motion_broken", orvik_kvdb::Bytes::copy_of(std::string_view("\xff\xff", 2)));

  // Builds a pose with both an inline frame and a reference to a stored one, so the test can tell
  // which of the two wins.
  auto with_index = [](std::string name, std::string dir) {
    Pose p;
    p.set_kind(orvik::posture::pose::CARTESIAN);
    p.mutable_cart()->mutable_position()->set_z(1);
    p.mutable_cart_frame()->mutable_position()->set_y(9);  // replaced by the stored frame
    p.mutable_cart_frame_index()->set_name(std::move(name));
    p.mutable_cart_frame_index()->set_dir(std::move(dir));
    return p;
  };
  struct Case {
    const char* name;
    Pose pose;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"stored frame", with_index("motion_frame", ""), std::nullopt},
      {"no such directory", with_index("motion_frame", "no_such_dir"), "error: non dir"},
      {"no such frame", with_index("motion_missing", ""), "error: frame not found"},
      {"undecodable frame", with_index("motion_broken", ""), "error: frame not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    std::optional<Pose> queued;
    f.controller.set_handler([&](Command& cmd) {
      if (auto* m = motion(cmd)) {
        if (auto* mv = std::get_if<mc::Move>(m)) {
          // The pose is copied out because it is checked after the run. `std::get` throws if the
          // move is of another kind, so this also requires that `movel` queues a `MoveL`.
          queued = controller::cmd::to_message(std::get<mk::MoveL>(mv->kind).pose);
        }
      }
      return false;
    });
    const auto id = run(Robot{*f.rc}.movel(c.pose, {}));
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().display(), *c.error);
      EXPECT_TRUE(f.controller.names().empty());
    } else {
      ASSERT_TRUE(id) << id.error().display();
      ASSERT_TRUE(queued);
      // The stored frame has x = 0.25 and no y, the inline one y = 9. Getting 0.25 and 0 means the
      // inline frame was replaced as a whole; a merge of the two would have kept y = 9. The
      // reference itself stays in the pose that is sent.
      EXPECT_EQ(queued->cart_frame().position().x(), 0.25);
      EXPECT_EQ(queued->cart_frame().position().y(), 0.0);
      EXPECT_TRUE(queued->has_cart_frame_index());
    }
  }
}

// `speedl` takes two commands: `PoseDelta` carries the speed with its frame and answers with the
// speed in the base frame, and `SpeedLine` then sends that answer on. The caller's speed is empty
// here, so the 1, 2, 3 that arrive can come from the answer alone.
TEST(Motion, SpeedlSendsTheSpeedExpressedInTheBaseFrame) {
  struct Case {
    const char* name;
    bool with_rotation;
    vqz_translation trans, rot;
  };
  const Case cases[] = {
      {"position and rotation", true, {1, 2, 3}, {0.3, 0.2, 0.1}},
      {"position only", false, {1, 2, 3}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    std::optional<bool> is_speed;
    std::optional<bool> had_frame;
    std::optional<mc::SpeedLine> sent;
    f.controller.set_handler([&](Command& cmd) {
      auto* m = motion(cmd);
      if (!m) return false;
      if (auto* d = std::get_if<mc::PoseDelta>(m)) {
        is_speed = d->compose;
        had_frame = d->pose.cart_frame.has_value();
        velmar::cmd::CartesianPose base;
        base.mutable_position()->set_x(1);
        base.mutable_position()->set_y(2);
        base.mutable_position()->set_z(3);
        // Without this block the answer has no rotation at all, and the rotational speed must come
        // out as 0, 0, 0.
        if (c.with_rotation) {
          orvik::posture::EulerZyx e;
          e.set_x(0.3);
          e.set_y(0.2);
          e.set_z(0.1);
          *base.mutable_rotation() = proto::pose::to_rotation(e);
        }
        // The pose travels on its own reply channel, apart from the command's state, so the
        // handler has to provide both. Success without a pose is the case of the next test.
        d->tx.send(controller::cmd::from_message(base));
        cmd.set_state(CmdState::success());
        return true;
      }
      if (auto* s = std::get_if<mc::SpeedLine>(m)) {
        // Copies the values into a new `SpeedLine` with a sender of its own. The original keeps
        // its reply channel, which the fake still needs to send the id back to `speedl`.
        sent.emplace(mc::SpeedLine{s->trans_speed, s->rot_speed, s->param, controller::cmd::reply::oneshot<std::uint32_t>().first});
      }
      return false;
    });
    orvik::posture::CartesianFrame frame;
    frame.set_position_kind(orvik::posture::cartesian_frame::TCP);
    const auto id = run(Robot{*f.rc}.speedl({}, frame, {}));
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(f.controller.names(), (Strings{"PoseDelta", "SpeedLine"}));
    EXPECT_EQ(is_speed, std::optional<bool>(true));
    EXPECT_EQ(had_frame, std::optional<bool>(true));
    ASSERT_TRUE(sent);
    EXPECT_DOUBLE_EQ(sent->trans_speed.x, c.trans.x);
    EXPECT_DOUBLE_EQ(sent->trans_speed.z, c.trans.z);
    // The answer's rotation was built from the Euler angles 0.3, 0.2, 0.1 and is turned back into
    // x, y and z speeds. The two conversions can round, hence a tolerance here where the
    // translation is compared as plain doubles.
    EXPECT_NEAR(sent->rot_speed.x, c.rot.x, 1e-12);
    EXPECT_NEAR(sent->rot_speed.y, c.rot.y, 1e-12);
    EXPECT_NEAR(sent->rot_speed.z, c.rot.z, 1e-12);
  }
}

// A `PoseDelta` that succeeds without a pose leaves `speedl` with no speed to send. It ends with
// `Cmd(Ignored)` and sends no `SpeedLine`, so the arm does not start on a made-up value.
TEST(Motion, SpeedlStopsWhenThePoseDeltaGivesNothing) {
  FakeRobot f;
  f.controller.set_handler([](Command& cmd) {
    if (auto* m = motion(cmd); m && std::holds_alternative<mc::PoseDelta>(*m)) {
      cmd.set_state(CmdState::success());  // no answer sent
      return true;
    }
    return false;
  });
  const auto id = run(Robot{*f.rc}.speedl({}, std::nullopt, {}));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().debug(), "Cmd(Ignored)");
  EXPECT_EQ(f.controller.names(), (Strings{"PoseDelta"}));
}

// Pins the exact command behind each call. `wait_move(0)` does not wait for a motion with id 0: it
// waits for the buffer to empty, exactly as `sync()` does, while `wait_move(5)` waits for motion
// 5. `pause_move` and `resume_move` go out as system commands, the others as motion commands.
TEST(Motion, WaitsAndControlCommands) {
  struct Case {
    const char* name;
    std::function<velmar::cmd::Async<void>(const Robot&)> call;
    std::string text;
  };
  const Case cases[] = {
      {"wait_move 0", [](const Robot& r) { return r.wait_move(0); }, "MotionCmd(WaitMoveBufLen(0))"},
      {"wait_move 5", [](const Robot& r) { return r.wait_move(5); }, "MotionCmd(WaitMove { motion_id: 5 })"},
      {"sync", [](const Robot& r) { return r.sync(); }, "MotionCmd(WaitMoveBufLen(0))"},
      {"stop_move", [](const Robot& r) { return r.stop_move(); }, "MotionCmd(StopMove)"},
      {"skip_move", [](const Robot& r) { return r.skip_move(); }, "MotionCmd(SkipMove { motion_id: 0 })"},
      {"pause_move", [](const Robot& r) { return r.pause_move(); }, "SystemCmd(PauseMove)"},
      {"resume_move", [](const Robot& r) { return r.resume_move(); }, "SystemCmd(ResumeMove)"},
      {"teach_mode", [](const Robot& r) { return r.teach_mode(); }, "MotionCmd(TeachMode(true))"},
      {"end_teach_mode", [](const Robot& r) { return r.end_teach_mode(); }, "MotionCmd(TeachMode(false))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    EXPECT_TRUE(run(c.call(Robot{*f.rc})));
    ASSERT_EQ(f.controller.texts().size(), 2u);
    EXPECT_EQ(f.controller.texts()[0], c.text);
    // The controller's refusal comes back as the operation's error.
    f.controller.set_handler([](Command& cmd) {
      // Commands that hold the variant's first alternative are left to the fake. Both kinds in the
      // table, `MotionCmd` and `SystemCmd`, come later in the variant, so each row's command is
      // refused.
      if (cmd.cmd().index() == 0) return false;
      cmd.set_state(CmdState::faild(CmdError::Kind::ArmDisable));
      return true;
    });
    const auto r = run(c.call(Robot{*f.rc}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cmd error: Faild(ArmDisable)");
  }
}

// Force mode starts once every queued motion has ended (a failed wait sends nothing); it ends at once, also
// under a motion, whose offsets the controller takes back.
TEST(Motion, ForceModeWaitsForMotionsToStartButNotToEnd) {
  FakeRobot f;
  const Robot robot{*f.rc};
  EXPECT_TRUE(run(robot.force_mode({}, vqz_wrench{{0, 0, 5}, {0, 0, 0}})));
  EXPECT_TRUE(run(robot.end_force_mode()));
  EXPECT_EQ(f.controller.names(), (Strings{"WaitMoveBufLen", "ForceMode", "ForceModeEnd"}));
  // Empties the record, so that the second list of names starts from nothing.
  f.controller.clear();
  f.controller.set_handler([](Command& cmd) {
    if (auto* m = motion(cmd); m && std::holds_alternative<mc::WaitMoveBufLen>(*m)) {
      // An ignored wait counts as failed, so `force_mode` must stop there. The handler leaves
      // `ForceModeEnd` alone, and the list below has one wait in it: `end_force_mode` did not add
      // its own.
      cmd.set_state(CmdState::ignored());
      return true;
    }
    return false;
  });
  EXPECT_FALSE(run(robot.force_mode({}, {})));
  EXPECT_TRUE(run(robot.end_force_mode()));
  EXPECT_EQ(f.controller.names(), (Strings{"WaitMoveBufLen", "ForceModeEnd"}));
}

// The four setters share one command whose fields are optional. A setter must leave the other
// three empty rather than send them as 0, or changing the damping would also overwrite the mass
// and both thresholds.
TEST(Motion, ForceModeSettersSendOnlyTheirValue) {
  FakeRobot f;
  std::vector<mc::ForceModeSet> sent;
  f.controller.set_handler([&](Command& cmd) {
    if (auto* m = motion(cmd)) {
      if (auto* s = std::get_if<mc::ForceModeSet>(m)) sent.push_back(*s);
    }
    return false;
  });
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.force_mode_set_damping(1.5)));
  ASSERT_TRUE(run(robot.force_mode_set_mass(2)));
  ASSERT_TRUE(run(robot.force_mode_set_force_threshold(3)));
  ASSERT_TRUE(run(robot.force_mode_set_torque_threshold(4)));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].damping, 1.5);
  // Tests whether the fields are present, not their values: a mass sent as 0 would fail here too.
  EXPECT_FALSE(sent[0].mass || sent[0].force_threshold || sent[0].torque_threshold);
  EXPECT_EQ(sent[1].mass, 2.0);
  EXPECT_FALSE(sent[1].damping || sent[1].force_threshold || sent[1].torque_threshold);
  EXPECT_EQ(sent[2].force_threshold, 3.0);
  EXPECT_EQ(sent[3].torque_threshold, 4.0);
  EXPECT_FALSE(sent[3].damping || sent[3].mass || sent[3].force_threshold);
}

TEST(Motion, ForceModeLimitsAreSentAsGivenAndLogged) {
  FakeRobot f;
  const std::filesystem::path file = test_support::temp_path("rc_force_limit_log.txt");
  test_support::LogCapture log(file);
  const Robot robot{*f.rc};
  // The limits are deliberately uneven: for rotation about x and y the minimum (0.1, 0.2) lies
  // above the maximum (0, 0). They must still arrive as they are, neither swapped, clamped nor
  // refused.
  const vqz_twist min{{-0.1, -0.2, -0.3}, {0.1, 0.2, 0.3}};
  const vqz_twist max{{0.1, 0.2, 0.3}, {0, 0, 0.5}};
  ASSERT_TRUE(run(robot.force_mode_set_limit(min, max)));
  EXPECT_EQ(f.controller.texts_without_sleeps(),
            (std::vector<std::string>{
                "MotionCmd(ForceModeLimit { min: vqz_twist { trans: vqz_translation { x: -0.1, y: -0.2, z: -0.3 }, "
                "rot: vqz_translation { x: 0.1, y: 0.2, z: 0.3 } }, max: vqz_twist { trans: vqz_translation { x: 0.1, "
                "y: 0.2, z: 0.3 }, rot: vqz_translation { x: 0.0, y: 0.0, z: 0.5 } } })"}));
  // The log line flattens each limit into six numbers, translation first and then rotation, with
  // the minimum before the maximum.
  EXPECT_TRUE(log.wait_for(
      "INFO velmar::cmd::motion - force_mode_set_limit(([-0.1, -0.2, -0.3, 0.1, 0.2, 0.3], [0.1, 0.2, 0.3, 0, 0, 0.5]))\n"));
  f.controller.set_handler([&](Command& cmd) {
    cmd.set_state(CmdState::ignored());
    return true;
  });
  // The limits are the same as before, so the failure comes from the controller's answer and not
  // from a check of the values.
  EXPECT_FALSE(run(robot.force_mode_set_limit(min, max)));
}

// The log shows a call's name with its arguments as a tuple. Sub-messages that were not set print
// as `None` and plain numbers that were not set as 0.0, as in the `MoveParam` where velocity alone
// was given.
TEST(Motion, LogLinesOfTheCalls) {
  FakeRobot f;
  const std::filesystem::path file = test_support::temp_path("rc_motion_log.txt");
  test_support::LogCapture log(file);
  const Robot robot{*f.rc};
  orvik::motion::MoveParam param;
  param.set_velocity(0.5);
  ASSERT_TRUE(run(robot.movej(six(0.5), param)));
  ASSERT_TRUE(run(robot.stop_move()));
  ASSERT_TRUE(run(robot.force_mode_set_damping(2)));
  ASSERT_TRUE(run(robot.speedl({}, std::nullopt, {})));
  ASSERT_TRUE(run(robot.move_pvat(point(6), 1)));
  ASSERT_TRUE(run(robot.wait_move(0)));
  EXPECT_TRUE(log.wait_for(
      "INFO velmar::cmd::motion - movej((Pose { kind: Joint, cart: None, cart_frame_index: None, cart_frame: None, "
      "joint: Some(JointPose { joint: [0.5, 0.0, 0.0, 0.0, 0.0, 0.0] }) }, MoveParam { velocity: 0.5, acc: 0.0, time: 0.0, radius: 0.0 }))\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motion - stop_move(())\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motion - force_mode_set_damping(2.0)\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motion - speedl((CartesianPose { position: None, rotation: None }, "
                           "SpeedParam { acc: 0.0, time: 0.0, constrained: false }, None))\n"));
  const std::string text = log.text();
  // `move_pvat` and `wait_move` were called above like the rest, but they are not logged under
  // their names.
  EXPECT_EQ(text.find("move_pvat"), std::string::npos);
  EXPECT_EQ(text.find("wait_move"), std::string::npos);
  std::filesystem::remove(file);
}

// Loading has three outcomes: the trajectory, success with an empty optional when the name is
// unknown, and an error when the directory is unknown. A missing trajectory is thus no error,
// unlike a missing frame in `movel`. The directory comes first in the arguments, whereas
// `move_trajectory` takes the name first.
TEST(Motion, StoredTrajectories) {
  auto db = rc_test::tool().kvdb->db("");
  orvik::motion::Trajectory t;
  t.add_data()->set_duration(2);
  ASSERT_TRUE(db->save_trajectory("motion_traj", t));
  FakeRobot f;
  const Robot robot{*f.rc};
  auto got = robot.load_trajectory("", "motion_traj");
  // The first test is for the error, the second for the empty optional; both must hold before the
  // trajectory is read.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data(0).duration(), 2.0);
  auto none = robot.load_trajectory("", "motion_none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The name does exist in the store used above, so it is the directory alone that makes this
  // fail.
  EXPECT_EQ(robot.load_trajectory("no_such_dir", "motion_traj").error().display(), "error: non dir");
}

}  // namespace
}  // namespace file_motion_test
