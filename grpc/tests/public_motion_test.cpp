// Moves, speed motions, stops and toward motions of the public robot service, against the recording robot: the
// robot motion each request becomes, with its pose and parameters, and how refusals and retired methods answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/pose_math.hpp"
#include "proto/posture.hpp"
#include "public_ops.hpp"
#include "recording_robot.hpp"
#include "test_support/run_coro.hpp"

namespace file_public_motion_test {
namespace {

namespace g = orvik_grpc;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using g::testing::coordinate;
using g::testing::describe;
using g::testing::position;
using g::testing::refused;
using g::testing::RecordingRobot;
using Call = RecordingRobot::Call;
using google::protobuf::Empty;
using test_support::run;

class PublicMotion : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingRobot> robot = std::make_shared<RecordingRobot>();
  g::GRpcServer srv = robot->server();
};

// ---- Moves, speed, stop, toward --------------------------------------------------------------------------------

google::protobuf::RepeatedField<double> list(std::initializer_list<double> v) {
  google::protobuf::RepeatedField<double> out;
  for (double d : v) out.Add(d);
  return out;
}

robotc::Pr pr_of(std::optional<robotc::Coordinate> position, std::optional<robotc::Rotation> rotation) {
  robotc::Pr pr;
  if (position) *pr.mutable_position() = *position;
  if (rotation) *pr.mutable_rotation() = *rotation;
  return pr;
}

orvik::motion::MoveParam move_param(double v, double a, double t, double r) {
  orvik::motion::MoveParam p;
  p.set_velocity(v);
  p.set_acc(a);
  p.set_time(t);
  p.set_radius(r);
  return p;
}

TEST(RequestPose, JointListsAndFrames) {
  namespace pose = orvik::posture::pose;
  namespace frame = orvik::posture::cartesian_frame;
  const auto target = list({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7});
  const robotc::Pr base = pr_of(coordinate(1, 2, 3), std::nullopt);

  // Joint: the list as sent (seven entries stay seven), the base not read.
  auto j = g::request_pose(target, true, &base);
  EXPECT_EQ(j.kind(), pose::JOINT);
  EXPECT_EQ(j.joint().joint_size(), 7);
  EXPECT_FALSE(j.has_cart() || j.has_cart_frame() || j.has_cart_frame_index());

  // Cartesian without base: the base frame, with neither position nor rotation.
  auto c = g::request_pose(target, false, nullptr);
  EXPECT_EQ(c.kind(), pose::CARTESIAN);
  EXPECT_FALSE(c.has_joint());
  EXPECT_EQ(describe(c.cart()), describe(proto::pose::from_list(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6})));
  ASSERT_TRUE(c.has_cart_frame());
  EXPECT_EQ(c.cart_frame().position_kind(), frame::BASE);
  EXPECT_EQ(c.cart_frame().rotation_kind(), frame::BASE);
  EXPECT_FALSE(c.cart_frame().has_position() || c.cart_frame().has_rotation());

  // A base without rotation: a custom frame at its position, identity rotation.
  auto b = g::request_pose(target, false, &base);
  EXPECT_EQ(b.cart_frame().position_kind(), frame::CUSTOM);
  EXPECT_EQ(b.cart_frame().rotation_kind(), frame::CUSTOM);
  EXPECT_EQ(describe(b.cart_frame().position()), describe(position(1, 2, 3)));
  EXPECT_EQ(describe(b.cart_frame().rotation()), describe(proto::pose::to_rotation({})));

  // A base with rotation r, p, y: the Euler angles about x, y, z; no position counts as the origin.
  robotc::Rotation rot;
  rot.set_r(0.1);
  rot.set_p(-0.2);
  rot.set_y(0.3);
  const robotc::Pr turned = pr_of(std::nullopt, rot);
  auto t = g::request_pose(target, false, &turned);
  orvik::posture::EulerZyx e;
  e.set_x(0.1);
  e.set_y(-0.2);
  e.set_z(0.3);
  EXPECT_EQ(describe(t.cart_frame().rotation()), describe(proto::pose::to_rotation(e)));
  EXPECT_EQ(describe(t.cart_frame().position()), describe(position(0, 0, 0)));

  // An empty list is the origin with zero angles.
  auto empty = g::request_pose({}, false, nullptr);
  EXPECT_EQ(describe(empty.cart()), describe(proto::pose::from_list({})));
}

TEST_F(PublicMotion, MovesCallTheirRobotMove) {
  const robotc::Pr base = pr_of(coordinate(0.1, 0, 0), std::nullopt);
  robotc::MoveJRequest mj;
  *mj.mutable_joint_pose_to() = list({0.1, 0.2});
  mj.set_pose_is_joint_angle(true);
  mj.set_acceleration(2);
  mj.set_velocity(1);
  mj.set_time(3);
  mj.set_blend_radius(0.05);
  *mj.mutable_pose_base() = base;
  robotc::MoveLRequest ml;
  *ml.mutable_pose_to() = list({0.3, 0, 0.2, 0, 0, 3.14});
  ml.set_velocity(0.2);
  ml.set_acceleration(0.5);
  ml.set_time(1);
  robotc::MovePRequest mp;
  *mp.mutable_pose_to() = list({0.3, 0, 0.2});
  mp.set_velocity(0.2);
  mp.set_acceleration(0.4);
  mp.set_blend_radius(0.01);
  robotc::MoveCRequest mc;
  *mc.mutable_pose_via() = list({0.3, 0.1, 0.2});
  *mc.mutable_pose_to() = list({0.3, 0.2, 0.2});
  mc.set_pose_via_is_joint(true);  // not read: pose_to_is_joint decides
  mc.set_pose_to_is_joint(false);
  mc.set_velocity(0.1);
  mc.set_acceleration(0.3);
  mc.set_time(2);
  mc.set_rad(1.5);
  *mc.mutable_pose_base() = base;

  ASSERT_TRUE(run(g::move_j(srv, mj)));
  ASSERT_TRUE(run(g::move_l(srv, ml)));
  ASSERT_TRUE(run(g::move_p(srv, mp)));
  auto r = run(g::move_c(srv, mc));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ByteSizeLong(), 0u);  // the motion id is not passed on

  auto mp_pose = g::request_pose(mp.pose_to(), false, nullptr);
  mp_pose.clear_cart_frame();
  const std::vector<Call> want{
      {"movej", {describe(g::request_pose(mj.joint_pose_to(), true, nullptr)), describe(move_param(1, 2, 3, 0.05))}},
      {"movel", {describe(g::request_pose(ml.pose_to(), false, nullptr)), describe(move_param(0.2, 0.5, 1, 0))}},
      {"movel", {describe(mp_pose), describe(move_param(0.2, 0.4, 0, 0.01))}},
      {"movec",
       {describe(g::request_pose(mc.pose_via(), false, &base)), describe(g::request_pose(mc.pose_to(), false, &base)),
        "1.5", describe(move_param(0.1, 0.3, 2, 0))}},
  };
  EXPECT_EQ(robot->calls, want);
  // MoveP's Cartesian pose has no frame at all.
  EXPECT_EQ(robot->calls[2].args[0].find("cart_frame"), std::string::npos);
}

TEST_F(PublicMotion, CircularMoveOfJointLists) {
  robotc::MoveCRequest mc;
  *mc.mutable_pose_via() = list({0.1});
  *mc.mutable_pose_to() = list({0.2});
  mc.set_pose_to_is_joint(true);
  *mc.mutable_pose_base() = pr_of(coordinate(1, 1, 1), std::nullopt);
  ASSERT_TRUE(run(g::move_c(srv, mc)));
  ASSERT_EQ(robot->calls.size(), 1u);
  EXPECT_EQ(robot->calls[0].args[0], describe(g::request_pose(mc.pose_via(), true, nullptr)));
  EXPECT_EQ(robot->calls[0].args[1], describe(g::request_pose(mc.pose_to(), true, nullptr)));
}

TEST_F(PublicMotion, RefusedMoveAnswersAborted) {
  robot->fail("movej", refused(CmdError::Kind::Moving));
  robot->fail("towardj", velmar::Error::cmd(CmdState::ignored()));
  robot->fail("speedl", refused(CmdError::Kind::TgGroup));
  EXPECT_EQ(run(g::move_j(srv, {})).error(), (g::Status{10, "Cmd(Faild(Moving))"}));
  EXPECT_EQ(run(g::toward_j(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
  EXPECT_EQ(run(g::speed_l(srv, {})).error(), (g::Status{10, "Cmd(Faild(TgGroup))"}));
}

TEST_F(PublicMotion, RetiredMotionMethodsAnswerFixedStatuses) {
  robot->snapshot->arm_power = false;
  robotc::MoveLRequest valid;
  *valid.mutable_pose_to() = list({0.3, 0, 0.2, 0, 0, 0});
  EXPECT_EQ(run(g::move_lj(srv, valid)).error(), (g::Status{12, "已废弃"}));
  EXPECT_EQ(run(g::move_lrpy(srv, {})).error(), (g::Status{12, "已废弃"}));
  EXPECT_EQ(run(g::servo_c(srv, {})).error(), (g::Status{12, "未实现"}));
  EXPECT_EQ(run(g::servo_j(srv, {})).error(), (g::Status{12, "未实现"}));
  EXPECT_EQ(run(g::set_pos(srv, {})).error(), (g::Status{14, "DEPRECATED"}));
  EXPECT_EQ(std::string("已废弃").size(), 9u);
  EXPECT_TRUE(robot->calls.empty());
}

TEST_F(PublicMotion, SpeedStopAndToward) {
  robotc::SpeedJRequest sj;
  *sj.mutable_joint_speed() = list({0.1, -0.1});
  sj.set_acceleration(0.5);
  sj.set_time(2);
  robotc::SpeedLRequest sl;
  *sl.mutable_velocity() = list({0.01, 0.02, 0.03});
  sl.set_position_acceleration(9);  // not read
  sl.set_time(1);
  robotc::StopJRequest stop_j;
  stop_j.set_deceleration(3);
  robotc::StopLRequest stop_l;
  stop_l.set_deceleration(4);
  stop_l.set_position_deceleration(5);
  robotc::MoveJRequest toward;
  *toward.mutable_joint_pose_to() = list({0.3, 0, 0.2, 0, 0, 0});
  toward.set_velocity(0.5);

  ASSERT_TRUE(run(g::speed_j(srv, sj)));
  ASSERT_TRUE(run(g::speed_l(srv, sl)));
  ASSERT_TRUE(run(g::stop_j(srv, stop_j)));
  ASSERT_TRUE(run(g::stop_l(srv, stop_l)));
  ASSERT_TRUE(run(g::stop_move(srv, {})));
  ASSERT_TRUE(run(g::toward_j(srv, toward)));

  orvik::posture::JointPose speeds;
  speeds.add_joint(0.1);
  speeds.add_joint(-0.1);
  orvik::motion::SpeedParam sjp;
  sjp.set_acc(0.5);
  sjp.set_time(2);
  sjp.set_constrained(true);
  orvik::motion::SpeedParam slp;
  slp.set_acc(0);
  slp.set_time(1);
  slp.set_constrained(true);
  const std::vector<Call> want{
      {"speedj", {describe(speeds), describe(sjp)}},
      {"speedl", {describe(proto::pose::from_list(std::vector<double>{0.01, 0.02, 0.03})), "None", describe(slp)}},
      {"skip_move", {}},
      {"skip_move", {}},
      {"stop_move", {}},
      {"towardj",
       {describe(g::request_pose(toward.joint_pose_to(), false, nullptr)), describe(move_param(0.5, 0, 0, 0))}},
  };
  EXPECT_EQ(robot->calls, want);
}

TEST_F(PublicMotion, StopFailureAnswersAborted) {
  robot->fail("stop_move", velmar::Error::cmd(CmdState::ignored()));
  robot->fail("skip_move", refused(CmdError::Kind::Unknown));
  EXPECT_EQ(run(g::stop_move(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
  EXPECT_EQ(run(g::stop_l(srv, {})).error(), (g::Status{10, "Cmd(Faild(Unknown))"}));
}

}  // namespace
}  // namespace file_public_motion_test
