// Joint point-to-point moves and the pre-processor's joint and Cartesian limit rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "traj_test_support.hpp"
#include "vqz/traj/path_cartesian_line.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

namespace orvik {
namespace file_traj_joint_test {
namespace {

using test::joints;
using test::limits;

// Checks joint moves from construction to the last cycle, and the rules by which the pre-processor
// turns limits and requested parameters into one velocity profile along the path. A move is built
// from joint poses, timed by the pre-processor, and then stepped with updateState, where a scale
// sets how fast profile time advances. The profile works on a single length s, so limits per
// joint, or for translation and rotation, are first converted to limits on s. Further tests cover
// refused input, Cartesian lines, the record of the last trajectory point and the fixed-capacity
// joint array. This constant is the cycle time in seconds.
constexpr double kDt = 0.01;

TEST(TrajectoryJoint, Classification) {
  TPTrajectoryJoint m(joints({0, 0}), joints({1, 0}), {});
  const Trajectory& t = m;
  EXPECT_EQ(t.getGroupType(), Trajectory::GroupType::Common);
  // The numeric values are checked as well as the names, so renumbering these enumerations would
  // fail here.
  EXPECT_EQ(static_cast<int>(t.getGroupType()), 1);
  EXPECT_EQ(t.getSpaceType(), 1);
  EXPECT_EQ(t.getObjectType(), 0);
  EXPECT_FALSE(t.getActive());
  EXPECT_EQ(t.getID(), 0u);
  EXPECT_FALSE(t.getInterruptable());
  // The defaults describe a move at full scale with no requested time, no blend and no until
  // condition.
  const TPTrajectoryJoint::Param p;
  EXPECT_EQ(p.vel_scale, 1.0);
  EXPECT_EQ(p.acc_scale, 1.0);
  EXPECT_EQ(p.time, 0.0);
  EXPECT_FALSE(p.blend.enable);
  EXPECT_FALSE(p.until.enable);
  EXPECT_FALSE(m.getBlendData().flag);
  EXPECT_EQ(m.getBlendData().start_time, 0.0);
}

TEST(TrajectoryJoint, PathGeometry) {
  TPTrajectoryJoint m(joints({0, 1, 2}), joints({3, 5, 2}), {});
  EXPECT_TRUE(m.isPathComplete());
  // The path length is the Euclidean norm of the joint differences: sqrt(3^2 + 4^2 + 0^2) = 5.
  EXPECT_DOUBLE_EQ(m.getTotalS(), 5.0);
  EXPECT_EQ(m.getJntDeltaPose(), joints({3, 4, 0}));
  JointArray q;
  // Halfway along s each joint has covered half of its own distance, so all of them start and stop
  // together. Joint 2 has no distance to cover and stays at 2.
  m.computeJntPoseByS(2.5, q);
  EXPECT_DOUBLE_EQ(q[0], 1.5);
  EXPECT_DOUBLE_EQ(q[1], 3.0);
  EXPECT_DOUBLE_EQ(q[2], 2.0);
  // Values of s below 0 or above the length are clamped, and the end poses come back exactly.
  m.computeJntPoseByS(-1.0, q);
  EXPECT_EQ(q, joints({0, 1, 2}));
  m.computeJntPoseByS(7.0, q);
  EXPECT_EQ(q, joints({3, 5, 2}));
}

// A joint difference of 5e-6 still counts as no motion, while 2e-5 makes it a real move.
TEST(TrajectoryJoint, NullWhenEndEqualsStart) {
  EXPECT_TRUE(TPTrajectoryJoint(joints({1, 2}), joints({1, 2 + 5e-6}), {}).isNullTrajectory());
  EXPECT_FALSE(TPTrajectoryJoint(joints({1, 2}), joints({1, 2 + 2e-5}), {}).isNullTrajectory());
}

TEST(TrajectoryJoint, BuiltFromEndIsIncompleteUntilSetPath) {
  TPTrajectoryJoint m(joints({1, 1}), {});
  EXPECT_FALSE(m.isPathComplete());
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = limits(2);
  // Without a start there is no length to time, so processing is refused until setPath has
  // supplied both poses. Once processed, the move stands at its start.
  EXPECT_EQ(pre.processTPTrajectory(kDt, lim, nullptr, m, nullptr).error(), TrajError::IncompletePath);
  m.setPath(joints({0, 0}), joints({1, 1}));
  EXPECT_TRUE(m.isPathComplete());
  EXPECT_TRUE(pre.processTPTrajectory(kDt, lim, nullptr, m, nullptr).has_value());
  EXPECT_EQ(m.currentState().q, joints({0, 0}));
}

// The cycle count includes the cycle that reaches the target, and last holds the pose of the final
// cycle run.
struct RunResult {
  int cycles = 0;
  JointArray last;
};
// Expects a move that the pre-processor has already timed. The cycle cap ends the loop for a move
// that never reports its target.
RunResult runToTarget(TPTrajectoryJoint& m, double scale, int max_cycles = 100000) {
  RunResult r;
  while (r.cycles < max_cycles) {
    const auto& s = m.updateState(kDt, scale);
    ++r.cycles;
    r.last = s.q;
    if (s.in_target) break;
  }
  return r;
}

TEST(TrajectoryJoint, VelocityScaleStretchesElapsedTime) {
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = limits(2);
  TPTrajectoryJoint full(joints({0, 0}), joints({1, -0.5}), {});
  TPTrajectoryJoint half(joints({0, 0}), joints({1, -0.5}), {});
  ASSERT_TRUE(pre.processTPTrajectory(kDt, lim, nullptr, full, nullptr));
  ASSERT_TRUE(pre.processTPTrajectory(kDt, lim, nullptr, half, nullptr));
  const RunResult a = runToTarget(full, 1.0);
  const RunResult b = runToTarget(half, 0.5);
  EXPECT_EQ(a.last, joints({1, -0.5}));  // the cycle that reaches the target lands on it exactly
  EXPECT_EQ(b.last, joints({1, -0.5}));
  // Each cycle adds the full cycle time to elapsed_time but only the scaled part to profile_time.
  // At scale 0.5 the same profile therefore takes twice as long, with the tolerance covering the
  // rounding to whole cycles.
  EXPECT_NEAR(half.currentState().elapsed_time, 2.0 * full.currentState().elapsed_time, 2.0 * kDt);
  EXPECT_NEAR(half.currentState().profile_time, full.currentState().profile_time, kDt);
  // In target exactly in the first cycle whose profile time passes the duration.
  EXPECT_EQ(a.cycles, static_cast<int>(std::floor((full.getTotalTime() - 1e-8) / kDt)) + 1);
}

TEST(TrajectoryJoint, ZeroScaleStandsStill) {
  TPTrajectoryPreProcessor pre;
  TPTrajectoryJoint m(joints({0}), joints({1}), {});
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(1), nullptr, m, nullptr));
  // Two cycles at full scale come first, so that the move is under way when it is stopped.
  m.updateState(kDt, 1.0);
  m.updateState(kDt, 1.0);
  const JointArray q = m.currentState().q;
  const auto& s = m.updateState(kDt, 0.0);
  EXPECT_EQ(s.q, q);
  EXPECT_TRUE(s.zero_vel);
  EXPECT_TRUE(m.inZeroVelState());
  EXPECT_FALSE(s.in_target);
  // Standing still is not final: the next cycle with a scale above 0 carries on from the same
  // point.
  EXPECT_FALSE(m.updateState(kDt, 1.0).zero_vel);
}

TEST(TrajectoryJoint, SampledPoseByTime) {
  TPTrajectoryPreProcessor pre;
  TPTrajectoryJoint m(joints({0, 0}), joints({2, 1}), {});
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(2), nullptr, m, nullptr));
  JointArray q;
  // The profile is symmetric, so half the time gives half of each joint's distance. A time past
  // the end gives the end pose exactly.
  m.computeJntPoseByTime(m.getTotalTime() / 2.0, q);
  EXPECT_NEAR(q[0], 1.0, 1e-9);
  EXPECT_NEAR(q[1], 0.5, 1e-9);
  m.computeJntPoseByTime(m.getTotalTime() + 3.0, q);
  EXPECT_EQ(q, joints({2, 1}));
}

// Pre-processor: joint limit rules.

TEST(PreProcessorJoint, MostConstrainedJointSetsPathLimits) {
  // Each joint's limit is divided by its share of the path direction, and the smallest quotient
  // becomes the limit on s. A joint that does not move has a share of 0 and must be left out.
  TPTrajectoryPreProcessor pre;
  LimitParam lim = limits(3);
  lim.jnt[LimitParam::kMaxVel][1] = 0.5;  // joint 1 is slow
  lim.jnt[LimitParam::kMaxAcc][2] = 0.25;
  // Only joint 1 travels: its limits alone count.
  TPTrajectoryJoint one(joints({0, 0, 0}), joints({0, 1, 0}), {});
  ASSERT_TRUE(pre.processTPTrajectoryJoint(kDt, lim, one));
  auto l = one.getVelocityProfile().getTBVLimit();
  EXPECT_DOUBLE_EQ(l.velocity, 0.5);
  EXPECT_DOUBLE_EQ(l.acceleration, 2.0);
  // The jerk is chosen so that the acceleration builds up over the 20 ramp cycles: 2.0 / 0.2 s =
  // 10.
  EXPECT_DOUBLE_EQ(l.jerk, 2.0 / (20 * kDt));
  // Joints 0 and 2 travel equally: u = (1/sqrt2, 0, 1/sqrt2).
  TPTrajectoryJoint two(joints({0, 0, 0}), joints({1, 0, 1}), {});
  ASSERT_TRUE(pre.processTPTrajectoryJoint(kDt, lim, two));
  l = two.getVelocityProfile().getTBVLimit();
  // Each moving joint has a share of 1/sqrt(2), so a joint limit of 1 allows sqrt(2) along the
  // path. Joint 2 with its 0.25 now sets the acceleration, about 0.354.
  EXPECT_NEAR(l.velocity, std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(l.acceleration, 0.25 * std::sqrt(2.0), 1e-12);
}

TEST(PreProcessorJoint, ScalesAreClamped) {
  // The expected values are the clamped scales times the limits of 1.0 for velocity and 2.0 for
  // acceleration. An acceleration scale of 0.0011 is above the least scale and gives 0.0022
  // unchanged.
  struct Case {
    double vel_scale, acc_scale, expect_v, expect_a;
  } cases[] = {
      {0.005, 1.0, 0.01, 2.0},  // velocity scale below 0.01
      {0.5, 0.0, 0.5, 2.0},     // acceleration scale 0 means full
      {0.5, 1.7, 0.5, 2.0},     // above 1 too
      {0.5, -0.2, 0.5, 2.0},    // below 0 as 0
      // A gentle request is never the harshest: raised to the least scale, 0.001.
      {0.5, 0.0008, 0.5, 0.002},
      {0.5, 1e-9, 0.5, 0.002},
      {0.5, 0.001, 0.5, 0.002},
      {0.5, 0.0011, 0.5, 0.0022},
      {2.0, 0.25, 1.0, 0.5},
  };
  TPTrajectoryPreProcessor pre;
  for (const Case& c : cases) {
    TPTrajectoryJoint::Param p;
    p.vel_scale = c.vel_scale;
    p.acc_scale = c.acc_scale;
    TPTrajectoryJoint m(joints({0}), joints({1}), p);
    ASSERT_TRUE(pre.processTPTrajectoryJoint(kDt, limits(1), m));
    const auto l = m.getVelocityProfile().getTBVLimit();
    EXPECT_DOUBLE_EQ(l.velocity, c.expect_v) << c.vel_scale;
    EXPECT_DOUBLE_EQ(l.acceleration, c.expect_a) << c.acc_scale;
  }
}

TEST(PreProcessorJoint, TimeStretchesButNeverSpeedsUp) {
  TPTrajectoryPreProcessor pre;
  TPTrajectoryJoint fastest(joints({0}), joints({2}), {});
  ASSERT_TRUE(pre.processTPTrajectoryJoint(kDt, limits(1), fastest));
  // At velocity 1, acceleration 2 and a 0.2 s ramp, the shortest time for a distance of 2 is 2 / 1
  // + 1 / 2 + 0.2 = 2.7 s.
  const double t0 = fastest.getTotalTime();
  ASSERT_GT(t0, 1.0);

  TPTrajectoryJoint::Param p;
  p.time = t0 + 0.8;
  p.vel_scale = 0.02;  // ignored: a time-based move uses the full velocity limit before stretching
  TPTrajectoryJoint slow(joints({0}), joints({2}), p);
  ASSERT_TRUE(pre.processTPTrajectoryJoint(kDt, limits(1), slow));
  // The extra time is gained by lowering the cruise velocity alone. For 3.5 s it drops to about
  // 0.675, while the acceleration stays at its limit.
  EXPECT_NEAR(slow.getTotalTime(), t0 + 0.8, 1e-9);
  EXPECT_LT(slow.getVelocityProfile().getTBVLimit().velocity, 1.0);
  EXPECT_EQ(slow.getVelocityProfile().getTBVLimit().acceleration, 2.0);

  // Half the shortest time cannot be met within the limits, so the move takes the shortest time
  // instead.
  p.time = t0 / 2.0;
  TPTrajectoryJoint quick(joints({0}), joints({2}), p);
  ASSERT_TRUE(pre.processTPTrajectoryJoint(kDt, limits(1), quick));
  EXPECT_DOUBLE_EQ(quick.getTotalTime(), t0);

  p.time = -4.0;  // counts as 0
  // Without a valid time the velocity scale counts again, so the 0.02 set earlier has to go back
  // to 1.0 for the shortest time to be reached.
  p.vel_scale = 1.0;
  TPTrajectoryJoint negative(joints({0}), joints({2}), p);
  ASSERT_TRUE(pre.processTPTrajectoryJoint(kDt, limits(1), negative));
  EXPECT_DOUBLE_EQ(negative.getTotalTime(), t0);
}

// Long times: the move lasts the time asked, however long, up to the longest one the cycles can count (1e8 s);
// beyond it the move is refused, never run at the limits.
TEST(PreProcessorJoint, LongTimesStretchOrAreRefused) {
  struct Case {
    double time;
    double distance;
    bool accepted;
  };
  // The bound itself, 1e8 s, is still accepted. The distance of 1e-9 is below what counts as
  // motion for a joint move, yet the time asked for is kept there too.
  const Case cases[] = {
      {36000.0, 2.0, true}, {1e6, 2.0, true}, {1e8, 2.0, true}, {1e8, 1e-9, true},
      {1.5e8, 2.0, false},  {1e300, 2.0, false}, {std::numeric_limits<double>::max(), 2.0, false},
  };
  TPTrajectoryPreProcessor pre;
  for (const Case& c : cases) {
    TPTrajectoryJoint::Param p;
    p.time = c.time;
    TPTrajectoryJoint m(joints({0}), joints({c.distance}), p);
    const auto r = pre.processTPTrajectoryJoint(kDt, limits(1), m);
    ASSERT_EQ(r.has_value(), c.accepted) << c.time;
    // A refused move has no profile to inspect, so only its error is checked.
    if (!c.accepted) {
      EXPECT_EQ(r.error(), TrajError::InvalidParam) << c.time;
      continue;
    }
    EXPECT_NEAR(m.getTotalTime(), c.time, c.time * 1e-9) << c.time;
    // The cruise speed is the distance over the time, give or take the ramps.
    EXPECT_NEAR(m.getVelocityProfile().getTBVLimit().velocity, c.distance / c.time, c.distance / c.time * 1e-3)
        << c.time;
    // At 2e-8 per second over 1e8 s, a small error in the velocity would add up to a visible miss,
    // so the profile must still end on the full distance.
    EXPECT_NEAR(m.getVelocityProfile().getState(m.getTotalTime()).position, c.distance, c.distance * 1e-9) << c.time;
  }

  // Cartesian moves follow the same rule: an absurd time is refused, and ten hours is kept.
  TPTrajectoryCartesian::Param cp;
  cp.time = 1e300;
  TPTrajectoryCartesianLine line(test::frame(0, 0, 0), test::frame(1.5, 0, 0), cp, kRotInterpSingleAxis);
  EXPECT_EQ(pre.processTPTrajectory(kDt, limits(6), nullptr, line, nullptr).error(), TrajError::InvalidParam);
  cp.time = 36000.0;
  TPTrajectoryCartesianLine slow(test::frame(0, 0, 0), test::frame(1.5, 0, 0), cp, kRotInterpSingleAxis);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, slow, nullptr));
  EXPECT_NEAR(slow.getTotalTime(), 36000.0, 36000.0 * 1e-9);
}

TEST(PreProcessorJoint, RefusesBadLimitsAndParameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each row spoils one value of an otherwise usable set. A bad cycle time or ramp cycle count is
  // reported as a limit error, like a bad joint limit, while a bad scale, time or blend radius is
  // a parameter error. NaN has rows of its own because every ordered comparison with it is false,
  // so a plain test for values at or below 0 would let it through.
  struct Case {
    const char* name;
    double vmax, amax, dt;
    int cycles;
    double vel_scale, time, radius;
    bool blend;
    TrajError error;
  } cases[] = {
      {"zero velocity limit", 0.0, 2.0, kDt, 20, 1.0, 0.0, 0.0, false, TrajError::InvalidLimit},
      {"negative acceleration limit", 1.0, -2.0, kDt, 20, 1.0, 0.0, 0.0, false, TrajError::InvalidLimit},
      {"NaN velocity limit", nan, 2.0, kDt, 20, 1.0, 0.0, 0.0, false, TrajError::InvalidLimit},
      {"infinite acceleration limit", 1.0, inf, kDt, 20, 1.0, 0.0, 0.0, false, TrajError::InvalidLimit},
      {"zero cycle time", 1.0, 2.0, 0.0, 20, 1.0, 0.0, 0.0, false, TrajError::InvalidLimit},
      {"no ramp cycles", 1.0, 2.0, kDt, 0, 1.0, 0.0, 0.0, false, TrajError::InvalidLimit},
      {"NaN velocity scale", 1.0, 2.0, kDt, 20, nan, 0.0, 0.0, false, TrajError::InvalidParam},
      {"infinite time", 1.0, 2.0, kDt, 20, 1.0, inf, 0.0, false, TrajError::InvalidParam},
      {"blend with zero radius", 1.0, 2.0, kDt, 20, 1.0, 0.0, 0.0, true, TrajError::InvalidParam},
      {"blend with NaN radius", 1.0, 2.0, kDt, 20, 1.0, 0.0, nan, true, TrajError::InvalidParam},
      {"blend with negative radius", 1.0, 2.0, kDt, 20, 1.0, 0.0, -0.1, true, TrajError::InvalidParam},
  };
  TPTrajectoryPreProcessor pre;
  for (const Case& c : cases) {
    LimitParam lim = limits(2, c.vmax, c.amax);
    lim.smooth_cycles = c.cycles;
    TPTrajectoryJoint::Param p;
    p.vel_scale = c.vel_scale;
    p.time = c.time;
    p.blend = {c.blend, c.radius};
    TPTrajectoryJoint m(joints({0, 0}), joints({1, 1}), p);
    const auto r = pre.processTPTrajectory(c.dt, lim, nullptr, m, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Fewer limit entries than joints.
  TPTrajectoryJoint m(joints({0, 0, 0}), joints({1, 1, 1}), {});
  // Three joints with limits for two leave the last one without a limit, so the move is refused
  // before any timing.
  EXPECT_EQ(pre.processTPTrajectory(kDt, limits(2), nullptr, m, nullptr).error(), TrajError::InvalidLimit);
}

TEST(PreProcessorJoint, ZeroLengthMoveGetsFiniteProfile) {
  // The return move after releasing control may go nowhere; it must still time to something finite.
  TPTrajectoryPreProcessor pre;
  // With no length there is no path direction, and dividing by the length would give 0 / 0. The
  // move still needs a duration that ends, here within 1000 cycles or 10 s.
  TPTrajectoryJoint m(joints({0.3, 0.3}), joints({0.3, 0.3}), {});
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(2), nullptr, m, nullptr));
  EXPECT_TRUE(std::isfinite(m.getTotalTime()));
  const RunResult r = runToTarget(m, 1.0, 1000);
  EXPECT_EQ(r.last, joints({0.3, 0.3}));
}

// Pre-processor: Cartesian limit rules.

Frame rotatedZ(double x, double angle) {
  Frame f = test::frame(x, 0, 0);
  // Read row by row, the nine entries form a turn about z by the given angle.
  f.M = {{std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1}};
  return f;
}

TEST(PreProcessorCartesian, TranslationDecides) {
  TPTrajectoryPreProcessor pre;
  TPTrajectoryCartesian::Param p;  // 0.1 m/s, 1 m/s^2, 0.1 rad/s, 1 rad/s^2
  // The 0.01 rad turn over 0.2 m would allow 0.1 * 0.2 / 0.01 = 2 m/s, far above the 0.1 m/s for
  // translation, so the translation values decide.
  TPTrajectoryCartesianLine line(rotatedZ(0, 0), rotatedZ(0.2, 0.01), p, kRotInterpSingleAxis);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, line, nullptr));
  const auto l = line.getVelocityProfile().getTBVLimit();
  EXPECT_DOUBLE_EQ(l.velocity, 0.1);
  EXPECT_DOUBLE_EQ(l.acceleration, 1.0);
  EXPECT_DOUBLE_EQ(l.jerk, 1.0 / (20 * kDt));
}

TEST(PreProcessorCartesian, RotationDecidesInMetresOfPath) {
  // 1 rad of rotation over 1 mm of translation: s is metres, the rotational limits convert by T/R.
  TPTrajectoryPreProcessor pre;
  TPTrajectoryCartesian::Param p;
  TPTrajectoryCartesianLine line(rotatedZ(0, 0), rotatedZ(0.001, 1.0), p, kRotInterpSingleAxis);
  // One millimetre is enough for s to stay in metres, however large the rotation.
  ASSERT_EQ(line.getPathCartesian().getLengthMeasure(), kLengthTranslation);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, line, nullptr));
  const auto l = line.getVelocityProfile().getTBVLimit();
  // A full radian has to fit into that millimetre, so the path may run at only 1e-4 m/s to keep
  // the rotation at 0.1 rad/s. The acceleration shrinks by the same factor.
  EXPECT_NEAR(l.velocity, 0.1 * 0.001 / 1.0, 1e-15);
  EXPECT_NEAR(l.acceleration, 1.0 * 0.001 / 1.0, 1e-15);
}

TEST(PreProcessorCartesian, PureRotationInRadians) {
  TPTrajectoryPreProcessor pre;
  TPTrajectoryCartesian::Param p;
  p.rot_vel = 0.4;
  p.rot_acc = 3.0;  // above the limit 2.0
  // Here s is already in radians, so the rotational values apply without conversion: 0.4 is kept,
  // and the requested 3.0 is cut to the limit of 2.0.
  TPTrajectoryCartesianLine line(rotatedZ(0, 0), rotatedZ(0, 0.5), p, kRotInterpSingleAxis);
  ASSERT_EQ(line.getPathCartesian().getLengthMeasure(), kLengthRotation);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, line, nullptr));
  const auto l = line.getVelocityProfile().getTBVLimit();
  EXPECT_DOUBLE_EQ(l.velocity, 0.4);
  EXPECT_DOUBLE_EQ(l.acceleration, 2.0);
}

// Accelerations of 0 (or below) mean the limits; a request above 0, however small, is raised to the least
// acceleration, 0.01, never to the limits.
TEST(PreProcessorCartesian, ZeroAccelerationsMeanTheLimitsAndTinyOnesTheLeast) {
  TPTrajectoryPreProcessor pre;
  // The two accelerations are judged together: one value above 0 is enough to count as a request.
  // With 0.0 and 0.005 the translation is therefore raised to 0.01 and does not go to its limit of
  // 1.0.
  const struct {
    double trans_acc, rot_acc, expect;
  } cases[] = {{0.0, 0.0, 1.0}, {-1.0, 0.0, 1.0}, {0.0, 0.005, 0.01}, {0.005, 0.0, 0.01}, {0.004, 0.009, 0.01},
               {1e-9, 1e-9, 0.01}, {0.02, 0.0, 0.02}};
  for (const auto& c : cases) {
    TPTrajectoryCartesian::Param p;
    p.trans_acc = c.trans_acc;
    p.rot_acc = c.rot_acc;
    // Unlike an acceleration, a velocity of 0 does not stand for the limit.
    p.trans_vel = 0.0;  // floored at 0.001
    TPTrajectoryCartesianLine line(rotatedZ(0, 0), rotatedZ(0.2, 0), p, kRotInterpSingleAxis);
    ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, line, nullptr));
    const auto l = line.getVelocityProfile().getTBVLimit();
    EXPECT_DOUBLE_EQ(l.acceleration, c.expect) << c.trans_acc << " " << c.rot_acc;
    EXPECT_DOUBLE_EQ(l.velocity, 0.001);
  }
}

TEST(PreProcessorCartesian, TimeBasedUsesLimitsThenStretches) {
  TPTrajectoryPreProcessor pre;
  TPTrajectoryCartesian::Param p;
  // Both velocities are 0 to show that a time-based move does not use them: at the floor of 0.001
  // m/s, the 1.5 m would take 1500 s.
  p.trans_vel = 0.0;
  p.rot_vel = 0.0;
  p.time = 4.5;  // fastest: 1.5 / 0.5 + 0.5 / 1 + 1 / 5 = 3.7 s
  TPTrajectoryCartesianLine line(rotatedZ(0, 0), rotatedZ(1.5, 0), p, kRotInterpSingleAxis);
  ASSERT_TRUE(pre.processTPTrajectory(kDt, limits(6), nullptr, line, nullptr));
  EXPECT_NEAR(line.getTotalTime(), 4.5, 1e-9);
}

TEST(PreProcessorCartesian, RefusesBadCartesianLimits) {
  TPTrajectoryPreProcessor pre;
  // The line does not rotate, yet a bad rotational limit still refuses it, so the limits are
  // checked whether or not the path needs them.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    LimitParam lim = limits(6);
    lim.max_rot_acc = bad;
    TPTrajectoryCartesianLine line(rotatedZ(0, 0), rotatedZ(0.3, 0), {}, kRotInterpSingleAxis);
    EXPECT_EQ(pre.processTPTrajectory(kDt, lim, nullptr, line, nullptr).error(), TrajError::InvalidLimit) << bad;
  }
  TPTrajectoryCartesian::Param p;
  // An infinite request is refused as a bad parameter, not cut down to the velocity limit.
  p.trans_vel = std::numeric_limits<double>::infinity();
  TPTrajectoryCartesianLine line(rotatedZ(0, 0), rotatedZ(0.3, 0), p, kRotInterpSingleAxis);
  EXPECT_EQ(pre.processTPTrajectory(kDt, limits(6), nullptr, line, nullptr).error(), TrajError::InvalidParam);
}

}  // namespace
}  // namespace file_traj_joint_test
}  // namespace orvik

#include "vqz/traj/last_trajectory_point_data.hpp"

namespace orvik {
namespace file_traj_joint_test {
namespace {

TEST(LastTrajectoryPoint, PoseAtRestAndFullState) {
  LastTrajectoryPointData last;
  EXPECT_TRUE(last.determined);
  last.resize(3);
  EXPECT_EQ(last.q.size(), 3u);
  last.setJnt(test::joints({1, 2, 3}), test::joints({0.1, 0.2, 0.3}), test::joints({1, 1, 1}), true);
  // Setting only a pose means standing still there, so the velocities and accelerations from the
  // earlier full state must be cleared. The flag follows the latest call.
  last.setJntPose(test::joints({4, 5, 6}), false);
  EXPECT_EQ(last.q, test::joints({4, 5, 6}));
  EXPECT_EQ(last.qd, test::joints({0, 0, 0}));
  EXPECT_EQ(last.qdd, test::joints({0, 0, 0}));
  EXPECT_FALSE(last.determined);
}

TEST(JointArrayType, FixedCapacity) {
  // Asking for more entries than the capacity gives a full array, not an error.
  JointArray a(40);  // capped
  EXPECT_EQ(a.size(), kMaxJoints);
  a[0] = 1.0;
  a[3] = 5.0;
  // Shrinking drops the 5.0 at index 3. It must not reappear when the array grows back to four
  // entries.
  a.resize(2);
  a.resize(4);  // entries that come back are zero
  EXPECT_EQ(a, test::joints({1, 0, 0, 0}));
}

}  // namespace
}  // namespace file_traj_joint_test
}  // namespace orvik
