// Blending of consecutive destination moves: how early the next move starts.
#include <gtest/gtest.h>

#include <cmath>

#include "traj_test_support.hpp"
#include "vqz/traj/tp_trajectory_blend_helper.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

namespace orvik {
namespace file_traj_blend_test {
namespace {

using test::joints;
constexpr double kDt = 0.01;

double dist(const Vector3& a, const Vector3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

// Blending is reached in two ways here: plan() with a previous move has the pre-processor fill in
// that move's blend data, while helper_ is called directly to measure a single span or to force a
// case. GoogleTest builds a new fixture for each test, so no plan carries over.
class Blend : public ::testing::Test {
 protected:
  TPTrajectoryJoint::Param blendParam(double radius) {
    TPTrajectoryJoint::Param p;
    p.blend = {true, radius};
    return p;
  }
  // Plan the first move before passing it as prev: the overlap is worked out from its duration,
  // and the result is written into prev, not into t. A failed ASSERT_TRUE leaves only this
  // function, so the test body would run on with an unplanned move.
  void plan(Trajectory& t, Trajectory* prev = nullptr) { ASSERT_TRUE(pre_.processTPTrajectory(kDt, lim_, &kin_, t, prev)); }

  TPTrajectoryPreProcessor pre_;
  TPTrajectoryBlendHelper helper_;
  LimitParam lim_ = test::limits(3);
  test::GantryKinematics kin_;
};

TEST_F(Blend, TinyRadiusLeavesBlendDataAlone) {
  for (double r : {0.0, 5e-7}) {
    TPTrajectoryJoint a(joints({0, 0, 0}), joints({1, 0, 0}), blendParam(r));
    TPTrajectoryJoint b(joints({1, 0, 0}), joints({1, 1, 0}), {});
    // 42.0 is a marker no plan produced: finding it unchanged shows that the helper returned
    // without writing, rather than writing a default.
    a.getBlendData() = {true, 42.0};
    helper_.preProcess(a, b, &kin_);
    EXPECT_TRUE(a.getBlendData().flag) << r;
    EXPECT_EQ(a.getBlendData().start_time, 42.0) << r;
  }
}

TEST_F(Blend, LargeRadiusOverlapsHalfOfTheShorterMove) {
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({1.5, 0, 0}), blendParam(10.0));
  TPTrajectoryJoint b(joints({1.5, 0, 0}), joints({1.5, 0.3, 0}), {});
  plan(a);
  plan(b, &a);
  const double T1 = a.getTotalTime(), T2 = b.getTotalTime();
  // Makes T2 / 2 the smaller of the two half durations, which the expected start time below relies
  // on.
  ASSERT_LT(T2, T1);
  const double dec = a.getVelocityProfile().getFinalDecTime();
  EXPECT_TRUE(a.getBlendData().flag);
  EXPECT_DOUBLE_EQ(a.getBlendData().start_time, std::max(T1 - T2 / 2.0, dec));
  EXPECT_GE(a.getBlendData().start_time, dec);  // never before the first move decelerates
}

TEST_F(Blend, NextMoveNeverStartsBeforeDeceleration) {
  // A long cruise: half of the move ends well inside the cruise, so the start is the deceleration.
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({2.5, 0, 0}), blendParam(10.0));
  TPTrajectoryJoint b(joints({2.5, 0, 0}), joints({0, 0, 0}), {});
  plan(a);
  plan(b, &a);
  const double dec = a.getVelocityProfile().getFinalDecTime();
  // Both moves cover 2.5 on the same joint, so half of either is T / 2. Without this check T / 2
  // could be the later time, and the deceleration bound would go untested.
  ASSERT_GT(dec, a.getTotalTime() / 2.0);
  EXPECT_DOUBLE_EQ(a.getBlendData().start_time, dec);
}

TEST_F(Blend, IncompleteSecondMoveDoesNotBlend) {
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({1, 0, 0}), blendParam(0.1));
  plan(a);
  // Set by hand so that the false below can only come from the helper clearing it. The second move
  // is given a target but no start.
  a.getBlendData().flag = true;
  TPTrajectoryJoint b(joints({1, 1, 0}), TPTrajectoryJoint::Param{});
  helper_.preProcess(a, b, &kin_);
  EXPECT_FALSE(a.getBlendData().flag);
  TPTrajectoryCartesianLine line(test::frame(1, 1, 0), {}, kRotInterpSingleAxis);
  a.getBlendData().flag = true;
  helper_.preProcess(a, line, &kin_);
  EXPECT_FALSE(a.getBlendData().flag);
}

TEST_F(Blend, WithoutKinematicsJointMovesDoNotBlend) {
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({1, 0, 0}), blendParam(0.1));
  TPTrajectoryJoint b(joints({1, 0, 0}), joints({1, 1, 0}), {});
  // Planning itself succeeds without kinematics; only the blend is dropped.
  ASSERT_TRUE(pre_.processTPTrajectory(kDt, lim_, nullptr, a, nullptr));
  ASSERT_TRUE(pre_.processTPTrajectory(kDt, lim_, nullptr, b, &a));
  EXPECT_FALSE(a.getBlendData().flag);
}

TEST_F(Blend, PreviousWithoutBlendIsLeftAlone) {
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({1, 0, 0}), {});
  TPTrajectoryJoint b(joints({1, 0, 0}), joints({1, 1, 0}), {});
  plan(a);
  plan(b, &a);
  EXPECT_FALSE(a.getBlendData().flag);
}

TEST_F(Blend, JointSpanIsTheFirstSampleOutsideTheRadius) {
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({1, 0, 0}), blendParam(0.1));
  plan(a);
  const double T = a.getTotalTime();
  double span = -1;
  ASSERT_TRUE(helper_.computeJoint(a, 0.1, &kin_, true, &span));
  // Rebuilds the helper's sampling grid: half the duration in steps of about 0.01 s, at most 100
  // of them. For T = 3 s, 1.5 / 0.01 gives 150, capped to 100, so a step is 0.015 s.
  const double step = (T / 2.0) / std::min(std::floor(T / 2.0 / 0.01), 100.0);
  JointArray q;
  a.computeJntPoseByTime(T - span, q);
  // One step nearer the end is inside the radius again, which pins the span to a single sample.
  EXPECT_GT(std::fabs(q[0] - 1.0), 0.1);
  a.computeJntPoseByTime(T - (span - step), q);
  EXPECT_LE(std::fabs(q[0] - 1.0), 0.1);
  // From the start, the same by symmetry of the rest-to-rest profile.
  double span_start = -1;
  ASSERT_TRUE(helper_.computeJoint(a, 0.1, &kin_, false, &span_start));
  EXPECT_NEAR(span_start, span, 1e-9);
}

TEST_F(Blend, CartesianSpanIsTheLastSampleInsideTheRadius) {
  TPTrajectoryCartesianLine line(test::frame(0, 0, 0), test::frame(0.4, 0, 0), {}, kRotInterpSingleAxis);
  plan(line);
  const double T = line.getTotalTime();
  double span = -1;
  ASSERT_TRUE(helper_.computeCartesian(line, 0.05, true, &span));
  const double step = (T / 2.0) / std::min(std::floor(T / 2.0 / 0.01), 100.0);
  Frame f;
  line.computeFrameByTime(T - span, f);
  // Unlike the joint span, this one stops a sample short of leaving the radius, so the point one
  // step further out is the one beyond 0.05.
  EXPECT_LE(dist(f.p, {0.4, 0, 0}), 0.05);
  line.computeFrameByTime(T - (span + step), f);
  EXPECT_GT(dist(f.p, {0.4, 0, 0}), 0.05);
  // The radius is capped at half the path: a huge radius gives half the duration.
  ASSERT_TRUE(helper_.computeCartesian(line, 10.0, true, &span));
  EXPECT_GT(span, 0.0);
  EXPECT_LE(span, T / 2.0);
}

TEST_F(Blend, RunningMoveGivesAtMostNinetyPercentOfWhatRemains) {
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({1, 0, 0}), blendParam(10.0));
  plan(a);
  a.setActive(true);
  const double T = a.getTotalTime();
  while (a.getState().profile_time < T - 0.2) a.updateState(kDt, 1.0);
  double span = -1;
  ASSERT_TRUE(helper_.computeJoint(a, 10.0, &kin_, true, &span));
  // The loop ends with at most 0.2 s left, so the span is at most 0.18 s, although a radius of 10
  // covers the whole path.
  EXPECT_NEAR(span, (T - a.getState().profile_time) * 0.9, 1e-12);
}

TEST_F(Blend, LinePairOverlapMatchesTheSpans) {
  TPTrajectoryCartesian::Param p;
  p.blend = {true, 0.05};
  TPTrajectoryCartesianLine a(test::frame(0, 0, 0), test::frame(0.3, 0, 0), p, kRotInterpSingleAxis);
  TPTrajectoryCartesianLine b(test::frame(0.3, 0, 0), test::frame(0.3, 0.3, 0), {}, kRotInterpSingleAxis);
  plan(a);
  plan(b, &a);
  double t1 = 0, t2 = 0;
  // Measured back from the end of a, and for b forward from its start, so both spans meet at the
  // corner (0.3, 0, 0). The shorter one sets the overlap.
  ASSERT_TRUE(helper_.computeCartesian(a, 0.05, true, &t1));
  ASSERT_TRUE(helper_.computeCartesian(b, 0.05, false, &t2));
  EXPECT_TRUE(a.getBlendData().flag);
  EXPECT_DOUBLE_EQ(a.getBlendData().start_time,
                   std::max(a.getTotalTime() - std::min(t1, t2), a.getVelocityProfile().getFinalDecTime()));
  EXPECT_LT(a.getBlendData().start_time, a.getTotalTime());
}

// The joint move ends where the line starts, so a joint span is paired with a Cartesian one.
TEST_F(Blend, MixedJointAndLinePair) {
  TPTrajectoryJoint a(joints({0, 0, 0}), joints({0.3, 0, 0}), blendParam(0.05));
  TPTrajectoryCartesianLine b(test::frame(0.3, 0, 0), test::frame(0.3, 0.3, 0), {}, kRotInterpSingleAxis);
  plan(a);
  plan(b, &a);
  EXPECT_TRUE(a.getBlendData().flag);
  EXPECT_LT(a.getBlendData().start_time, a.getTotalTime());
}

}  // namespace
}  // namespace file_traj_blend_test
}  // namespace orvik
