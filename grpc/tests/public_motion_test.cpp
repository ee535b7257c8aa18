// Moves, speed motions, stops and toward motions of the public robot service, on the robot handle's fake
// controller: the robot motion each request becomes (the commands the controller receives are those of the
// handle's operation with the expected pose and parameters), and how refusals and retired methods answer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "proto/pose_math.hpp"
#include "proto/posture.hpp"
#include "public_ops.hpp"
#include "fake_arms.hpp"
#include "test_support/run_coro.hpp"

namespace file_public_motion_test {
namespace {

namespace g = orvik_grpc;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using grpc_test::coordinate;
using grpc_test::describe;
using grpc_test::position;
using google::protobuf::Empty;
using test_support::run;

// Each test gets at the same fake controller by two roads: through the service functions, which
// take `srv`, and directly through `robot`, the handle taken from that service. Recording both and
// comparing the texts shows that a request turns into the right robot operation, without spelling
// out the commands here. The member order matters: `robot` is initialised from `srv`, so it has to
// stay below it.
class PublicMotion : public ::testing::Test {
 protected:
  /// The commands (without the zero sleeps) the controller receives while `call` runs.
  std::vector<std::string> sent_by(const std::function<void()>& call) {
    // Clearing first makes each recording independent, so two calls of sent_by in a row give two
    // lists that can be compared.
    arm.controller.clear();
    call();
    return arm.controller.texts_without_sleeps();
  }
  rc_test::FakeRobot& arm = grpc_test::arm(true);
  g::GRpcServer srv = grpc_test::server(true);
  velmar::cmd::Robot robot = *srv.robot();
};

// ---- Moves, speed, stop, toward --------------------------------------------------------------------------------

google::protobuf::RepeatedField<double> list(std::initializer_list<double> v) {
  google::protobuf::RepeatedField<double> out;
  for (double d : v) out.Add(d);
  return out;
}

// An absent argument leaves the submessage unset, which is not the same as a zero one:
// request_pose is tested on bases that have only a position or only a rotation.
robotc::Pr pr_of(std::optional<robotc::Coordinate> position, std::optional<robotc::Rotation> rotation) {
  robotc::Pr pr;
  if (position) *pr.mutable_position() = *position;
  if (rotation) *pr.mutable_rotation() = *rotation;
  return pr;
}

// The order is velocity, acceleration, time, radius. Callers pass 0 for what a request leaves out,
// as in move_param(0.2, 0.5, 1, 0) for a MoveL request without blend radius.
orvik::motion::MoveParam move_param(double v, double a, double t, double r) {
  orvik::motion::MoveParam p;
  p.set_velocity(v);
  p.set_acc(a);
  p.set_time(t);
  p.set_radius(r);
  return p;
}

// Calls request_pose directly, so no fixture is needed. The flag picks joint or Cartesian; the
// base pointer may be null and matters for Cartesian targets only. The motion tests below build
// their expected poses with this function, so its own rules are pinned here first.
TEST(RequestPose, JointListsAndFrames) {
  namespace pose = orvik::posture::pose;
  namespace frame = orvik::posture::cartesian_frame;
  // Seven entries serve both branches: a joint target keeps all seven, while a Cartesian one uses
  // the first six and drops 0.7.
  const auto target = list({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7});
  const robotc::Pr base = pr_of(coordinate(1, 2, 3), std::nullopt);

  // Joint: the list as sent (seven entries stay seven), the base not read.
  auto j = g::request_pose(target, true, &base);
  EXPECT_EQ(j.kind(), pose::JOINT);
  EXPECT_EQ(j.joint().joint_size(), 7);
  // The joint pose has to be the sole part set, even though a base was passed in.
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
  // An empty EulerZyx has zero angles, so to_rotation yields the identity here.
  EXPECT_EQ(describe(b.cart_frame().rotation()), describe(proto::pose::to_rotation({})));

  // A base with rotation r, p, y: the Euler angles about x, y, z; no position counts as the origin.
  robotc::Rotation rot;
  // Three different sizes and one negative sign, so that a swapped axis or a lost sign changes the
  // result.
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

// Each request is paired with the handle call it should equal. The numbers within a request differ
// from one another, so mixed-up fields show: acceleration 2, velocity 1, time 3 and blend radius
// 0.05 must arrive as move_param(1, 2, 3, 0.05).
TEST_F(PublicMotion, MovesCallTheirRobotMove) {
  const robotc::Pr base = pr_of(coordinate(0.1, 0, 0), std::nullopt);
  robotc::MoveJRequest mj;
  *mj.mutable_joint_pose_to() = list({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  mj.set_pose_is_joint_angle(true);
  mj.set_acceleration(2);
  mj.set_velocity(1);
  mj.set_time(3);
  mj.set_blend_radius(0.05);
  *mj.mutable_pose_base() = base;
  // No base and no blend radius: the expected pose lies in the base frame and the radius is 0.
  robotc::MoveLRequest ml;
  *ml.mutable_pose_to() = list({0.3, 0, 0.2, 0, 0, 3.14});
  ml.set_velocity(0.2);
  ml.set_acceleration(0.5);
  ml.set_time(1);
  // Three entries give a position without angles. The expected operation is the handle's movel,
  // with time 0 because the request sets none.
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
  // Handed to movec as an argument of its own, so the radius inside the move parameters stays 0.
  mc.set_rad(1.5);
  *mc.mutable_pose_base() = base;

  // Built from the usual Cartesian pose so that the missing frame is the one difference from a
  // MoveL target.
  auto mp_pose = g::request_pose(mp.pose_to(), false, nullptr);
  mp_pose.clear_cart_frame();  // MoveP's Cartesian pose has no frame at all
  struct Case {
    const char* name;
    std::function<void()> call, expected;
  };
  // The lambdas capture by reference, so the requests, `base` and `mp_pose` must outlive this
  // table. An ASSERT inside a lambda leaves that lambda alone; the comparison in the loop still
  // runs. In the movej case the request carries a base but the expected pose is built without one,
  // as joint targets ignore it.
  const Case cases[] = {
      {"movej", [&] { ASSERT_TRUE(run(g::move_j(srv, mj))); },
       [&] { (void)run(robot.movej(g::request_pose(mj.joint_pose_to(), true, nullptr), move_param(1, 2, 3, 0.05))); }},
      {"movel", [&] { ASSERT_TRUE(run(g::move_l(srv, ml))); },
       [&] { (void)run(robot.movel(g::request_pose(ml.pose_to(), false, nullptr), move_param(0.2, 0.5, 1, 0))); }},
      {"movep", [&] { ASSERT_TRUE(run(g::move_p(srv, mp))); },
       [&] { (void)run(robot.movel(mp_pose, move_param(0.2, 0.4, 0, 0.01))); }},
      {"movec",
       [&] {
         // A reply with no field set serialises to zero bytes, which is how an empty answer is
         // recognised.
         auto r = run(g::move_c(srv, mc));
         ASSERT_TRUE(r);
         EXPECT_EQ(r->ByteSizeLong(), 0u);  // the motion id is not passed on
       },
       [&] {
         (void)run(robot.movec(g::request_pose(mc.pose_via(), false, &base), g::request_pose(mc.pose_to(), false, &base),
                               1.5, move_param(0.1, 0.3, 2, 0)));
       }},
  };
  for (const auto& c : cases) {
    const auto want = sent_by(c.expected);
    // Demanding exactly one command keeps two empty recordings from counting as a match.
    ASSERT_EQ(want.size(), 1u) << c.name;
    EXPECT_EQ(sent_by(c.call), want) << c.name;
  }
}

// The counterpart of the movec case above: with pose_to_is_joint set, the via list is taken as
// joints too, although its own flag is left unset. The base (1, 1, 1) must leave no trace, so the
// expected poses are built with a null base.
TEST_F(PublicMotion, CircularMoveOfJointLists) {
  robotc::MoveCRequest mc;
  *mc.mutable_pose_via() = list({0.1, 0.1, 0.1, 0.1, 0.1, 0.1});
  *mc.mutable_pose_to() = list({0.2, 0.2, 0.2, 0.2, 0.2, 0.2});
  mc.set_pose_to_is_joint(true);
  *mc.mutable_pose_base() = pr_of(coordinate(1, 1, 1), std::nullopt);
  const auto want = sent_by([&] {
    (void)run(robot.movec(g::request_pose(mc.pose_via(), true, nullptr), g::request_pose(mc.pose_to(), true, nullptr),
                          0, move_param(0, 0, 0, 0)));
  });
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(sent_by([&] { ASSERT_TRUE(run(g::move_c(srv, mc))); }), want);
}

// The controller's state is wrapped as Cmd(...) in the message, with code 10, ABORTED in gRPC. The
// refusal is keyed by command name and set before each call; MoveJ and TowardJ are both refused
// through "Move", SpeedL through "SpeedLine".
TEST_F(PublicMotion, RefusedMoveAnswersAborted) {
  grpc_test::refuse(arm, "Move", CmdState::faild(CmdError::Kind::Moving));
  robotc::MoveJRequest mj;
  *mj.mutable_joint_pose_to() = list({0, 0, 0, 0, 0, 0});
  mj.set_pose_is_joint_angle(true);
  EXPECT_EQ(run(g::move_j(srv, mj)).error(), (g::Status{10, "Cmd(Faild(Moving))"}));
  grpc_test::refuse(arm, "Move", CmdState::ignored());
  EXPECT_EQ(run(g::toward_j(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
  grpc_test::refuse(arm, "SpeedLine", CmdState::faild(CmdError::Kind::TgGroup));
  EXPECT_EQ(run(g::speed_l(srv, {})).error(), (g::Status{10, "Cmd(Faild(TgGroup))"}));
}

// Code 12 is gRPC's UNIMPLEMENTED and 14 its UNAVAILABLE. Clients may depend on code and text
// alike, so both are compared exactly.
TEST_F(PublicMotion, RetiredMotionMethodsAnswerFixedStatuses) {
  // A well-formed target shows that the status does not come from bad input.
  robotc::MoveLRequest valid;
  *valid.mutable_pose_to() = list({0.3, 0, 0.2, 0, 0, 0});
  EXPECT_EQ(run(g::move_lj(srv, valid)).error(), (g::Status{12, "已废弃"}));
  EXPECT_EQ(run(g::move_lrpy(srv, {})).error(), (g::Status{12, "已废弃"}));
  EXPECT_EQ(run(g::servo_c(srv, {})).error(), (g::Status{12, "未实现"}));
  EXPECT_EQ(run(g::servo_j(srv, {})).error(), (g::Status{12, "未实现"}));
  EXPECT_EQ(run(g::set_pos(srv, {})).error(), (g::Status{14, "DEPRECATED"}));
  // Three characters of three bytes each in UTF-8 make 9, so saving this source in another
  // encoding fails here.
  EXPECT_EQ(std::string("已废弃").size(), 9u);
  // The fixed statuses are given without sending the controller anything.
  EXPECT_TRUE(arm.controller.texts().empty());
}

TEST_F(PublicMotion, SpeedStopAndToward) {
  robotc::SpeedJRequest sj;
  *sj.mutable_joint_speed() = list({0.1, -0.1, 0, 0, 0, 0});
  sj.set_acceleration(0.5);
  sj.set_time(2);
  robotc::SpeedLRequest sl;
  *sl.mutable_velocity() = list({0.01, 0.02, 0.03});
  sl.set_position_acceleration(9);  // not read
  sl.set_time(1);
  robotc::StopJRequest stop_j;
  // The decelerations 3, 4 and 5 have no place in the expected call: both stops become
  // skip_move(), which takes no argument.
  stop_j.set_deceleration(3);
  robotc::StopLRequest stop_l;
  stop_l.set_deceleration(4);
  stop_l.set_position_deceleration(5);
  // The joint flag stays unset, so despite the field's name the list is read as a Cartesian pose,
  // and the expected call passes false to request_pose.
  robotc::MoveJRequest toward;
  *toward.mutable_joint_pose_to() = list({0.3, 0, 0.2, 0, 0, 0});
  toward.set_velocity(0.5);

  orvik::posture::JointPose speeds;
  for (double v : {0.1, -0.1, 0.0, 0.0, 0.0, 0.0}) speeds.add_joint(v);
  orvik::motion::SpeedParam sjp;
  sjp.set_acc(0.5);
  sjp.set_time(2);
  // Nothing set in the requests asks for this; the service has to add it to both speed motions.
  sjp.set_constrained(true);
  orvik::motion::SpeedParam slp;
  // Stays 0 although the request sets a position acceleration of 9.
  slp.set_acc(0);
  slp.set_time(1);
  slp.set_constrained(true);
  struct Case {
    const char* name;
    std::function<void()> call, expected;
  };
  const Case cases[] = {
      {"speedj", [&] { ASSERT_TRUE(run(g::speed_j(srv, sj))); }, [&] { (void)run(robot.speedj(speeds, sjp)); }},
      {"speedl", [&] { ASSERT_TRUE(run(g::speed_l(srv, sl))); },
       [&] { (void)run(robot.speedl(proto::pose::from_list(std::vector<double>{0.01, 0.02, 0.03}), std::nullopt, slp)); }},
      {"stopj", [&] { ASSERT_TRUE(run(g::stop_j(srv, stop_j))); }, [&] { (void)run(robot.skip_move()); }},
      {"stopl", [&] { ASSERT_TRUE(run(g::stop_l(srv, stop_l))); }, [&] { (void)run(robot.skip_move()); }},
      {"stop_move", [&] { ASSERT_TRUE(run(g::stop_move(srv, {}))); }, [&] { (void)run(robot.stop_move()); }},
      {"towardj", [&] { ASSERT_TRUE(run(g::toward_j(srv, toward))); },
       [&] {
         (void)run(robot.towardj(g::request_pose(toward.joint_pose_to(), false, nullptr), move_param(0.5, 0, 0, 0)));
       }},
  };
  for (const auto& c : cases) {
    const auto want = sent_by(c.expected);
    // An expected call that sent nothing would make the comparison below pass for a service that
    // does nothing.
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(sent_by(c.call), want) << c.name;
  }
}

// The two kinds of stop depend on different commands: stop_move fails with "StopMove", stop_l with
// "SkipMove". Empty requests are enough to reach the controller.
TEST_F(PublicMotion, StopFailureAnswersAborted) {
  grpc_test::refuse(arm, "StopMove", CmdState::ignored());
  EXPECT_EQ(run(g::stop_move(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
  grpc_test::refuse(arm, "SkipMove", CmdState::faild(CmdError::Kind::Unknown));
  EXPECT_EQ(run(g::stop_l(srv, {})).error(), (g::Status{10, "Cmd(Faild(Unknown))"}));
}

}  // namespace
}  // namespace file_public_motion_test
