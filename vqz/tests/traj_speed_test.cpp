// Joint and Cartesian speed moves: integration of the path speed, null tests, stops and the
// pre-processor's speed limits.
#include <gtest/gtest.h>

#include <cmath>
#include <kdl/frames.hpp>

#include "traj/kdl_bridge.hpp"
#include "traj/rotational_interpoaltion_eulerzyz.hpp"
#include "traj_test_support.hpp"
#include "vqz/traj/time_based_vel_target_profile_s_curve.hpp"
#include "vqz/traj/tp_dir_trajectory.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

namespace orvik {
namespace file_traj_speed_test {
namespace {

using test::joints;
using test::limits;
constexpr double kDt = 0.01;

TPDirTrajectoryJoint::Param jointSpeed(JointArray v, double acc = 1.0, double time = 0.0) {
  TPDirTrajectoryJoint::Param p;
  p.velocities = v;
  p.acc_scale = acc;
  p.time = time;
  return p;
}

// The accelerations keep their defaults; a test that depends on them sets trans_acc and rot_acc on
// the returned value.
TPDirTrajectoryCartesian::Param twist(Vector3 v, Vector3 w) {
  TPDirTrajectoryCartesian::Param p;
  p.twist = {v, w};
  return p;
}

TEST(SpeedMove, Classification) {
  TPDirTrajectoryJoint j(joints({0, 0}), jointSpeed(joints({0.1, 0})));
  EXPECT_EQ(j.getObjectType(), kObjectDirection);
  EXPECT_EQ(j.getSpaceType(), kSpaceJoint);
  EXPECT_EQ(j.getGroupType(), Trajectory::GroupType::Common);
  TPDirTrajectoryCartesian c(Frame{}, twist({0.1, 0, 0}, {}), kRotInterpSingleAxis);
  EXPECT_EQ(c.getSpaceType(), kSpaceCartesian);
  EXPECT_FALSE(c.getParamBase().constrained);
}

TEST(SpeedMove, NullCommands) {
  EXPECT_TRUE(TPDirTrajectoryJoint(joints({0, 0, 0}), jointSpeed(joints({0, 0, 0}))).isNullTrajectory());
  EXPECT_TRUE(TPDirTrajectoryJoint(joints({0, 0}), jointSpeed(joints({5e-7, 0}))).isNullTrajectory());
  EXPECT_FALSE(TPDirTrajectoryJoint(joints({0, 0}), jointSpeed(joints({2e-6, 0}))).isNullTrajectory());
  // A Cartesian command is null only when both parts are negligible. The same 5e-5 of translation
  // counts as a move in the next check, because 0.5 rad/s of rotation goes with it.
  EXPECT_TRUE(TPDirTrajectoryCartesian(Frame{}, twist({5e-5, 0, 0}, {0, 5e-5, 0}), kRotInterpSingleAxis).isNullTrajectory());
  EXPECT_FALSE(TPDirTrajectoryCartesian(Frame{}, twist({5e-5, 0, 0}, {0, 0, 0.5}), kRotInterpSingleAxis).isNullTrajectory());
}

TEST(SpeedMove, OpenStartCompletedBySetPath) {
  TPDirTrajectoryJoint j(jointSpeed(joints({0.1, 0})));
  EXPECT_FALSE(j.isPathComplete());
  // A move created without a start only knows its speeds. setPath supplies the pose it starts
  // from, and the path is incomplete until then.
  j.setPath(joints({0.5, 0.5}));
  EXPECT_TRUE(j.isPathComplete());
  EXPECT_EQ(j.getJntStartPose(), joints({0.5, 0.5}));
  TPDirTrajectoryCartesian c(twist({0.1, 0, 0}, {}), kRotInterpSingleAxis);
  EXPECT_FALSE(c.isPathComplete());
  c.setPath(test::frame(0.2, 0, 0));
  EXPECT_TRUE(c.isPathComplete());
  EXPECT_EQ(c.getStartFrame(), test::frame(0.2, 0, 0));
}

TEST(SpeedMove, JointMoveIntegratesAlongCommandedDirection) {
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryJoint j(joints({0, 0}), jointSpeed(joints({0.3, -0.4})));
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(2), nullptr, j, nullptr));
  // The path coordinate s runs along the commanded direction, so its speed is the norm of the
  // joint speeds: sqrt(0.09 + 0.16) = 0.5. Each joint gets its share back, 0.6 and -0.8 of it.
  EXPECT_NEAR(j.getVelocityProfile().getLimit().velocity, 0.5, 1e-15);
  for (int i = 0; i < 300; ++i) j.updateState(kDt, 1.0);
  // After the ramp the joints move at the commanded speeds.
  const JointArray q0 = j.currentState().q;
  j.updateState(kDt, 1.0);
  const JointArray q1 = j.currentState().q;
  EXPECT_NEAR((q1[0] - q0[0]) / kDt, 0.3, 1e-9);
  EXPECT_NEAR((q1[1] - q0[1]) / kDt, -0.4, 1e-9);
  // Distance travelled equals the integral of the ramp: (T_total - T_ramp/2) * v for a symmetric ramp.
  const double T = j.getVelocityProfile().getDuration();
  // A symmetric ramp covers half of what full speed would in the same time, so it costs T / 2. A
  // ramp of 0.6 s would give (3.01 - 0.3) * 0.5 = 1.355 after 301 cycles.
  EXPECT_NEAR(j.currentState().s, (301 * kDt - T / 2.0) * 0.5, 1e-6);
  EXPECT_FALSE(j.inTargetState(nullptr));  // runs for ever without a successor or a stop
  // The argument stands for the next move. With one waiting, a speed move that has finished its
  // ramp counts as done; the move passes itself merely to have a non-null pointer.
  EXPECT_TRUE(j.inTargetState(&j));
}

TEST(SpeedMove, ZeroScaleDoesNotAdvance) {
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryJoint j(joints({0}), jointSpeed(joints({0.3})));
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(1), nullptr, j, nullptr));
  for (int i = 0; i < 20; ++i) j.updateState(kDt, 1.0);
  const double s = j.currentS();
  // A scale of 0 freezes the path without ending the move: s keeps its exact value and zero_vel is
  // set, until a cycle with a non-zero scale clears it.
  const auto& st = j.updateState(kDt, 0.0);
  EXPECT_EQ(st.s, s);
  EXPECT_TRUE(st.zero_vel);
  EXPECT_FALSE(j.updateState(kDt, 1.0).zero_vel);
}

TEST(SpeedMove, TinyTargetIsInTargetAfterItsRamp) {
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryJoint j(joints({0}), jointSpeed(joints({0.0005})));
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(1), nullptr, j, nullptr));
  const double T = j.getVelocityProfile().getDuration();
  int cycles = 0;
  // So small a target counts as a stop, which lets the move end without a successor or a planned
  // stop. It must still run its whole ramp first, as the check on profile_time shows; the cycle
  // cap keeps a failure from looping for ever.
  while (!j.inTargetState(nullptr) && cycles < 1000) {
    j.updateState(kDt, 1.0);
    ++cycles;
  }
  EXPECT_LT(cycles, 1000);
  EXPECT_GT(j.getState().profile_time, T - 1e-8);
}

TEST(SpeedMove, StopBringsTheMoveToRest) {
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryJoint j(joints({0, 0}), jointSpeed(joints({0.6, 0.8})));
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(2), nullptr, j, nullptr));
  for (int i = 0; i < 50; ++i) j.updateState(kDt, 1.0);
  // The prediction is taken before the stop is planned, from the same profile time, because
  // setStopTimePoint changes the profile that computeStopDistance works on.
  const double predicted = j.currentS() + j.getVelocityProfile().computeStopDistance(j.getState().profile_time);
  j.getVelocityProfile().setStopTimePoint(j.getState().profile_time);
  int cycles = 0;
  while (!j.inTargetState(nullptr) && cycles < 10000) {
    j.updateState(kDt, 1.0);
    ++cycles;
  }
  const double s_end = j.currentS();
  EXPECT_NEAR(s_end, predicted, 2e-3);  // trapezoidal integration of the stop profile
  for (int i = 0; i < 10; ++i) j.updateState(kDt, 1.0);
  // Once at rest, more cycles must not add even a rounding error to s, hence the exact comparison.
  EXPECT_EQ(j.currentS(), s_end);
  EXPECT_TRUE(j.inZeroVelState());
}

TEST(SpeedMove, JointCommandAboveLimitIsScaledAsAWhole) {
  TPTrajectoryPreProcessor pre;
  LimitParam lim = limits(3);
  lim.jnt[LimitParam::kMaxVel][1] = 0.5;
  TPDirTrajectoryJoint j(joints({0, 0, 0}), jointSpeed(joints({0.2, 1.0, -0.4})));  // joint 1 at twice its limit
  ASSERT_TRUE(pre.processTPTrajectory(kDt, lim, nullptr, j, nullptr));
  // Joint 1 asks for 1.0 and may do 0.5, so the path speed is halved. All joints slow down by the
  // same factor, to 0.1, 0.5 and -0.2, which keeps the direction of the motion.
  EXPECT_NEAR(j.getVelocityProfile().getLimit().velocity, j.speedNorm() / 2.0, 1e-15);
  for (int i = 0; i < 300; ++i) j.updateState(kDt, 1.0);
  const JointArray q0 = j.currentState().q;
  j.updateState(kDt, 1.0);
  EXPECT_NEAR((j.currentState().q[0] - q0[0]) / kDt, 0.1, 1e-9);
  EXPECT_NEAR((j.currentState().q[1] - q0[1]) / kDt, 0.5, 1e-9);
  EXPECT_NEAR((j.currentState().q[2] - q0[2]) / kDt, -0.2, 1e-9);
}

TEST(SpeedMove, JointAccelerationScale) {
  TPTrajectoryPreProcessor pre;
  // 0 (or below) is the whole limit; a request above 0, however small, is raised to the least scale 0.01.
  for (auto [scale, expect] : {std::pair{0.0, 2.0}, {-1.0, 2.0}, {0.5, 1.0}, {0.002, 0.02}, {0.0005, 0.02},
                               {1e-9, 0.02}, {3.0, 2.0}}) {
    TPDirTrajectoryJoint j(joints({0}), jointSpeed(joints({0.5}), scale));
    ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(1), nullptr, j, nullptr));
    // With a single joint the path acceleration is the joint's own, whose limit is 2.0. A scale of
    // 0.5 gives 1.0, and 0.002 is raised to 0.01 and gives 0.02.
    EXPECT_NEAR(j.getVelocityProfile().getLimit().acceleration, expect, 1e-12) << scale;
  }
}

// A Cartesian speed move's acceleration: 0 is the limit, a request above 0 however small the least, 0.01.
TEST(SpeedMove, CartesianTinyAccelerationIsTheLeastNotTheLimit) {
  TPTrajectoryPreProcessor pre;
  for (auto [acc, expect] : {std::pair{0.0, 1.0}, {0.0005, 0.01}, {1e-9, 0.01}, {0.5, 0.5}}) {
    auto p = twist({0.03, 0.04, 0}, {});
    // Unlike the joint move's scale, these are accelerations in their own units: 0.5 stays 0.5
    // under the limit of 1.0, and 0.0005 becomes 0.01.
    p.trans_acc = acc;
    p.rot_acc = acc;
    TPDirTrajectoryCartesian c(test::frame(0.1, 0, 0.5), p, kRotInterpSingleAxis);
    ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, c, nullptr));
    EXPECT_NEAR(c.getVelocityProfile().getLimit().acceleration, expect, 1e-15) << acc;
  }
}

TEST(SpeedMove, CartesianTranslationDecidesWithoutRotation) {
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryCartesian c(test::frame(0.1, 0, 0.5), twist({0.03, 0.04, 0}, {}), kRotInterpSingleAxis);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, c, nullptr));
  const auto l = c.getVelocityProfile().getLimit();
  EXPECT_NEAR(l.velocity, 0.05, 1e-15);
  EXPECT_NEAR(l.acceleration, 1.0, 1e-15);
  // The ramp spreads the acceleration over 10 cycles of 0.01 s, so the jerk is 1.0 / 0.1 = 10.
  EXPECT_NEAR(l.jerk, 1.0 / (10 * kDt), 1e-12);  // the Cartesian speed move's own ramp count
  for (int i = 0; i < 200; ++i) c.updateState(kDt, 1.0);
  const Frame f0 = c.currentState().frame;
  c.updateState(kDt, 1.0);
  EXPECT_NEAR((c.currentState().frame.p.x - f0.p.x) / kDt, 0.03, 1e-9);
  EXPECT_NEAR((c.currentState().frame.p.y - f0.p.y) / kDt, 0.04, 1e-9);
  EXPECT_EQ(c.currentState().frame.M, Rotation3{});
}

TEST(SpeedMove, CartesianPureRotationMeasuresRadians) {
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryCartesian c(test::frame(0.1, 0, 0.5), twist({}, {0, 0, 0.5}), kRotInterpSingleAxis);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, c, nullptr));
  EXPECT_NEAR(c.getVelocityProfile().getLimit().velocity, 0.5, 1e-15);
  for (int i = 0; i < 100; ++i) c.updateState(kDt, 1.0);
  EXPECT_EQ(c.currentState().frame.p, (Vector3{0.1, 0, 0.5}));
  KDL::Vector axis;
  const double angle = detail::toKdl(c.currentState().frame.M).GetRotAngle(axis);
  // Without translation s is the angle turned, in radians. After 1 s at no more than 0.5 rad/s it
  // is below pi, so GetRotAngle returns it without folding.
  EXPECT_NEAR(angle, c.currentS(), 1e-12);
  EXPECT_NEAR(axis.z(), 1.0, 1e-12);
}

TEST(SpeedMove, CartesianRotationLimitsATranslatingTwist) {
  // 0.01 m/s with 4 rad/s exceeds the rotational limit (1 rad/s) four times: the whole twist slows
  // to a quarter, so neither Cartesian limit is exceeded and the direction is kept.
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryCartesian c(Frame{}, twist({0.01, 0, 0}, {0, 0, 4.0}), kRotInterpSingleAxis);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, c, nullptr));
  const auto l = c.getVelocityProfile().getLimit();
  EXPECT_NEAR(l.velocity, 0.0025, 1e-15);  // m/s of path: rotation 0.0025 * 4 / 0.01 = 1 rad/s
  EXPECT_NEAR(l.acceleration, 0.01 * 1.0 / 4.0, 1e-15);  // rotation reaches the move's 1 rad/s^2
  for (int i = 0; i < 300; ++i) c.updateState(kDt, 1.0);
  const Frame f0 = c.currentState().frame;
  c.updateState(kDt, 1.0);
  const Frame f1 = c.currentState().frame;
  EXPECT_NEAR((f1.p.x - f0.p.x) / kDt, 0.0025, 1e-9);
  KDL::Vector axis;
  // The turn is measured between neighbouring frames, about 0.01 rad, so the result does not
  // depend on how far the tool has turned in total.
  EXPECT_NEAR((detail::toKdl(f0.M).Inverse() * detail::toKdl(f1.M)).GetRotAngle(axis) / kDt, 1.0, 1e-6);
}

TEST(SpeedMove, SlowTranslationWithRotationRunsAsCommanded) {
  // 50 um/s with 0.5 rad/s: s is metres, so the 1 mm/s speed floor would turn the tool at 10 rad/s.
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryCartesian c(Frame{}, twist({5e-5, 0, 0}, {0, 0, 0.5}), kRotInterpSingleAxis);
  ASSERT_FALSE(c.isNullTrajectory());
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, c, nullptr));
  // Raising the path speed to 0.001 would be a factor of 20, and the rotation coupled to it would
  // go from 0.5 to 10 rad/s. The commanded speed therefore has to come through unchanged.
  EXPECT_NEAR(c.getVelocityProfile().getLimit().velocity, 5e-5, 1e-18);
  for (int i = 0; i < 300; ++i) c.updateState(kDt, 1.0);
  const Frame f0 = c.currentState().frame;
  c.updateState(kDt, 1.0);
  const Frame f1 = c.currentState().frame;
  EXPECT_NEAR((f1.p.x - f0.p.x) / kDt, 5e-5, 1e-12);
  KDL::Vector axis;
  EXPECT_NEAR((detail::toKdl(f0.M).Inverse() * detail::toKdl(f1.M)).GetRotAngle(axis) / kDt, 0.5, 1e-6);
}

TEST(SpeedMove, FiveAxisIntegratorUsesOnlyXAndYRotation) {
  using EZ = RotationalInterpolation_EulerZyz;
  const Frame start = detail::fromKdl(KDL::Frame(EZ::ToRotation({0, 0.4, -0.3}), KDL::Vector(0.2, 0.1, 0.3)));
  TwistIntegraterOrvik5A integ(start, {{0, 0, 0}, {0.2, 0, 0.7}});
  const KDL::Vector w0 = EZ::ToVector(detail::toKdl(start.M));
  const Frame f = integ.Pos(0.5);
  const KDL::Vector w = EZ::ToVector(detail::toKdl(f.M));
  // The argument of Pos is the angle along the part of the rotation that can be followed. The z
  // share is dropped before scaling, so 0.5 arrives in full; with 0.7 still in the norm only about
  // 0.14 would.
  EXPECT_NEAR(w.y() - w0.y(), 0.5, 1e-9);
  EXPECT_NEAR(w.z() - w0.z(), 0.0, 1e-9);
  EXPECT_EQ(f.p, start.p);
  // A rotation about z alone cannot be followed: the pose stays at the start.
  TwistIntegraterOrvik5A zonly(start, {{0, 0, 0}, {0, 0, 0.7}});
  EXPECT_EQ(zonly.Pos(0.8), start);
  // A command about z alone is still a move, not a null one, although its pose stays where it
  // started.
  EXPECT_FALSE(TPDirTrajectoryCartesian(start, twist({}, {0, 0, 0.7}), kRotInterpEulerZyz).isNullTrajectory());
  // An empty twist has no direction to scale by, yet the integrator must exist and return the
  // start pose exactly.
  EXPECT_EQ(CreateTwistIntegrater(start, {}, kRotInterpEulerZyz)->Pos(0.0), start);
}

TEST(SpeedMove, RefusesNonFiniteCommands) {
  TPTrajectoryPreProcessor pre;
  TPDirTrajectoryJoint j(joints({0, 0}), jointSpeed(joints({0.1, std::nan("")})));
  EXPECT_EQ(pre.processTPTrajectory(kDt, limits(2), nullptr, j, nullptr).error(), TrajError::InvalidParam);
  TPDirTrajectoryCartesian c(Frame{}, twist({0.1, 0, 0}, {0, INFINITY, 0}), kRotInterpSingleAxis);
  EXPECT_EQ(pre.processTPTrajectory(kDt, limits(6), nullptr, c, nullptr).error(), TrajError::InvalidParam);
  LimitParam lim = limits(6);
  // The ramp count is a divisor of the jerk limit, so zero has to be refused as an invalid limit
  // before anything is planned.
  lim.speed_ramp_cycles = 0;
  TPDirTrajectoryCartesian ok(Frame{}, twist({0.1, 0, 0}, {}), kRotInterpSingleAxis);
  EXPECT_EQ(pre.processTPTrajectory(kDt, lim, nullptr, ok, nullptr).error(), TrajError::InvalidLimit);
}

}  // namespace
}  // namespace file_traj_speed_test
}  // namespace orvik
