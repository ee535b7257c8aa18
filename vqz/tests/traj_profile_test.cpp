// S-curve and velocity-target profiles: worked timings, clamping, stretching and stops.
#include <gtest/gtest.h>

#include <cmath>

#include "vqz/traj/time_based_vel_target_profile_s_curve.hpp"
#include "vqz/traj/time_based_velocity_profile_s_curve.hpp"

namespace orvik {
namespace file_traj_profile_test {
namespace {

using SCurve = TimeBasedVelocityProfileSCurve;
using TBVState = TimeBasedVelocityProfile::TBVState;
using TBVLimit = TimeBasedVelocityProfile::TBVLimit;

SCurve restToRest(double d, TBVLimit lim) {
  SCurve p;
  p.setProfile({0, 0, 0, 0}, {d, 0, 0, 0});
  p.setLimit(lim);
  return p;
}

// Walks the profile finely and checks that position, velocity and acceleration are continuous and
// within the limits; returns the largest step found in each.
void expectSmoothWithinLimits(const SCurve& p, const TBVLimit& lim) {
  const double T = p.getDuration();
  const int n = 20000;
  const double h = T / n;
  TBVState prev = p.getState(0.0);
  for (int i = 1; i <= n; ++i) {
    const TBVState s = p.getState(i * h);
    ASSERT_TRUE(std::isfinite(s.position) && std::isfinite(s.velocity) && std::isfinite(s.acceleration));
    EXPECT_LE(std::fabs(s.velocity), lim.velocity * (1 + 1e-9) + 1e-12) << "t=" << i * h;
    EXPECT_LE(std::fabs(s.acceleration), lim.acceleration * (1 + 1e-9) + 1e-12) << "t=" << i * h;
    EXPECT_LE(std::fabs(s.jerk), lim.jerk * (1 + 1e-9));
    // A quantity with a bounded derivative cannot change by more than that bound times h in one
    // step, so a larger change means a jump. For T = 7.1 the step is 0.000355, and a velocity
    // limit of 2 allows 0.00071 of position. Jerk gets no such check because it does jump between
    // phases.
    EXPECT_NEAR(s.position, prev.position, lim.velocity * h * (1 + 1e-6) + 1e-12) << "t=" << i * h;
    EXPECT_NEAR(s.velocity, prev.velocity, lim.acceleration * h * (1 + 1e-6) + 1e-12) << "t=" << i * h;
    EXPECT_NEAR(s.acceleration, prev.acceleration, lim.jerk * h * (1 + 1e-6) + 1e-12) << "t=" << i * h;
    // Leaving at the first bad sample keeps one defect from printing thousands of messages. An
    // earlier failure in the calling test also ends the walk here.
    if (::testing::Test::HasFailure()) return;
    prev = s;
  }
}

TEST(SCurveProfile, LongMoveHasSevenPhasesAndEndsExactly) {
  const TBVLimit lim{2.0, 1.0, 10.0};
  const SCurve p = restToRest(10.0, lim);
  const auto& t = p.getParam().timings;
  // The jerk phase is A/J = 0.1 and the ramp V/A + A/J = 2.1. Each ramp covers 2 * 2.1 / 2 = 2.1,
  // which leaves 5.8 for cruising at 2, so 2.9 s. The sum is 7.1, and the last ramp starts at 7.1
  // - 2.1 = 5.0.
  EXPECT_DOUBLE_EQ(t.Tj1, 0.1);
  EXPECT_DOUBLE_EQ(t.Tj2, 0.1);
  EXPECT_DOUBLE_EQ(t.Ta, 2.1);
  EXPECT_DOUBLE_EQ(t.Td, 2.1);
  EXPECT_NEAR(t.Tv, 2.9, 1e-12);
  EXPECT_NEAR(p.getDuration(), 7.1, 1e-12);
  EXPECT_NEAR(p.getFinalDecTime(), 5.0, 1e-12);
  EXPECT_DOUBLE_EQ(p.getParam().vlim, 2.0);
  const TBVState end = p.getState(p.getDuration());
  EXPECT_EQ(end.position, 10.0);
  EXPECT_EQ(end.velocity, 0.0);
  EXPECT_EQ(end.acceleration, 0.0);
  // Constant-velocity middle.
  const TBVState mid = p.getState(3.55);
  EXPECT_NEAR(mid.position, 5.0, 1e-12);
  EXPECT_DOUBLE_EQ(mid.velocity, 2.0);
  expectSmoothWithinLimits(p, lim);
}

TEST(SCurveProfile, ShortMoveHasNoCruiseAndStaysBelowVelocityLimit) {
  const TBVLimit lim{2.0, 1.0, 10.0};
  const SCurve p = restToRest(1.0, lim);
  const auto& prm = p.getParam();
  EXPECT_EQ(prm.timings.Tv, 0.0);
  // d = 1 with A = 1 reached: Ta = (A^2/J + sqrt(A^4/J^2 + 4 A d)) / (2A).
  const double Ta = (0.1 + std::sqrt(0.01 + 4.0)) / 2.0;
  EXPECT_NEAR(prm.timings.Ta, Ta, 1e-12);
  EXPECT_NEAR(p.getDuration(), 2.0 * Ta, 1e-12);
  EXPECT_LT(prm.vlim, 2.0);
  // Peak velocity is A * (Ta - Tj), about 1.0512 - 0.1 = 0.9512 here. Reaching 2 and braking again
  // would take 4.2 of distance, and only 1 is available.
  EXPECT_NEAR(prm.vlim, Ta - 0.1, 1e-12);
  EXPECT_NEAR(p.getState(Ta).position, 0.5, 1e-12);  // symmetric
  EXPECT_EQ(p.getState(p.getDuration()).position, 1.0);
  expectSmoothWithinLimits(p, lim);
}

TEST(SCurveProfile, AccelerationShrinksUntilReachable) {
  const TBVLimit lim{2.0, 1.0, 10.0};
  const SCurve p = restToRest(0.01, lim);
  const auto& prm = p.getParam();
  // Full acceleration 1 needs at least 2 * A^3 / J^2 = 0.02 of distance, twice the 0.01 given;
  // about 0.79 is the largest that fits. The flag is false because it describes the reduced
  // acceleration, not the requested one.
  EXPECT_FALSE(prm.timings.isMaxAccNotReached());
  EXPECT_LT(prm.alimA, 1.0);
  EXPECT_GT(prm.alimA, 0.1);
  EXPECT_EQ(p.getState(p.getDuration()).position, 0.01);
  expectSmoothWithinLimits(p, lim);
}

TEST(SCurveProfile, ZeroDistanceKeepsLastAccelerationAboveFloor) {
  const SCurve p = restToRest(0.0, {2.0, 1.0, 10.0});
  // After 229 steps of one percent a is about 0.1001, and one more would fall below the floor. Two
  // ramps of a / 10 last about 0.02, so even a move over no distance takes some time.
  double a = 1.0;
  while (a * 0.99 > 0.1) a *= 0.99;  // the last reduced acceleration above 0.1
  const auto& t = p.getParam().timings;
  EXPECT_NEAR(t.Tj1, a / 10.0, 1e-12);
  EXPECT_NEAR(t.Ta, a / 10.0, 1e-12);
  EXPECT_NEAR(t.Td, a / 10.0, 1e-12);
  EXPECT_NEAR(p.getDuration(), 2.0 * a / 10.0, 1e-12);
  EXPECT_GT(p.getDuration(), 0.0);
}

TEST(SCurveProfile, TinyMoveBelowReducedAccelerationStaysContinuous) {
  // Even the smallest reduced acceleration (0.1) is not reached over 20 um with J = 5: the jerk phases
  // would overlap, so the exact triangular profile is used.
  const TBVLimit lim{1.0, 1.0, 5.0};
  const SCurve p = restToRest(2e-5, lim);
  // With acceleration 0.1 and jerk 5 the shortest pair of full ramps covers 2 * 0.001 / 25 = 8e-5,
  // four times this move. A triangular acceleration over 2e-5 peaks near cbrt(2e-5 * 25 / 2) =
  // 0.063.
  EXPECT_FALSE(p.getParam().timings.isMaxAccNotReached());
  EXPECT_TRUE(p.isValid());
  EXPECT_EQ(p.getState(p.getDuration()).position, 2e-5);
  expectSmoothWithinLimits(p, lim);
}

TEST(SCurveProfile, TimeIsClampedToTheProfile) {
  const SCurve p = restToRest(10.0, {2.0, 1.0, 10.0});
  const TBVState before = p.getState(-1.0);
  EXPECT_EQ(before.position, 0.0);
  EXPECT_EQ(before.velocity, 0.0);
  const TBVState after = p.getState(p.getDuration() + 1.0);
  EXPECT_EQ(after.position, 10.0);
  EXPECT_EQ(after.velocity, 0.0);
  // NaN fails every ordered comparison, so a plain range check would let it into the polynomials.
  // It has to land on the start of the profile.
  const TBVState nan = p.getState(std::nan(""));
  EXPECT_EQ(nan.position, 0.0);
}

TEST(SCurveProfile, NonZeroBoundaryVelocitiesAreMet) {
  SCurve p;
  p.setProfile({1.0, 0.5, 0, 0}, {6.0, 0.3, 0, 0});
  const TBVLimit lim{2.0, 1.0, 10.0};
  p.setLimit(lim);
  EXPECT_TRUE(p.isValid());
  EXPECT_DOUBLE_EQ(p.getState(0.0).velocity, 0.5);
  EXPECT_EQ(p.getState(p.getDuration()).position, 6.0);
  EXPECT_NEAR(p.getState(p.getDuration()).velocity, 0.3, 1e-12);
  expectSmoothWithinLimits(p, lim);
}

TEST(SCurveProfile, ComputeLimitByTimeStretchesNeverSpeedsUp) {
  SCurve p = restToRest(10.0, {2.0, 1.0, 10.0});
  const TBVLimit same = p.computeLimitByTime(5.0);
  EXPECT_EQ(same.velocity, 2.0);
  const TBVLimit slower = p.computeLimitByTime(10.0);
  EXPECT_LT(slower.velocity, 2.0);
  EXPECT_EQ(slower.acceleration, 1.0);
  EXPECT_EQ(slower.jerk, 10.0);
  // The duration is d/V + V/A + A/J, so 10 = 10/V + V + 0.1, or V^2 - 9.9 V + 10 = 0. The smaller
  // root, about 1.14, is the usable one; the other, about 8.76, lies above the limit of 2.
  EXPECT_NEAR(slower.velocity, (9.9 - std::sqrt(9.9 * 9.9 - 40.0)) / 2.0, 1e-12);
  p.setLimit(slower);
  EXPECT_NEAR(p.getDuration(), 10.0, 1e-9);
  EXPECT_EQ(p.getTBVLimit().velocity, slower.velocity);
}

TEST(SCurveProfile, InvalidLimitsAreReportedNotHidden) {
  for (const TBVLimit lim : {TBVLimit{0.0, 1.0, 10.0}, TBVLimit{2.0, 1.0, 0.0}, TBVLimit{std::nan(""), 1.0, 10.0}}) {
    const SCurve p = restToRest(1.0, lim);
    EXPECT_FALSE(p.isValid());
  }
  EXPECT_TRUE(restToRest(1.0, {2.0, 1.0, 10.0}).isValid());
}

// Velocity-target profile.

using VT = TimeBasedVelTargetProfileSCurve;

VT target(double v, double time = 0.0) {
  VT p;
  p.setLimit({1.0, 1.0, 10.0});
  p.setProfile({v, 0, 0}, time);
  return p;
}

TEST(VelTargetProfile, RampToHalfWithAccelerationReached) {
  const VT p = target(0.5);
  const auto& s = p.plannedStage1();
  EXPECT_DOUBLE_EQ(s.t1, 0.1);
  EXPECT_NEAR(s.T, 0.6, 1e-12);
  EXPECT_NEAR(s.t2, 0.5, 1e-12);
  const auto mid = p.getState(0.3);
  EXPECT_NEAR(mid.velocity, 0.25, 1e-12);
  EXPECT_NEAR(mid.acceleration, 1.0, 1e-12);
  EXPECT_NEAR(mid.jerk, 0.0, 1e-12);
  const auto held = p.getState(5.0);
  EXPECT_EQ(held.velocity, 0.5);
  EXPECT_EQ(held.acceleration, 0.0);
  EXPECT_NEAR(p.getDuration(), 0.6, 1e-12);
  EXPECT_NEAR(p.getState(0.6).velocity, 0.5, 1e-12);
  EXPECT_FALSE(p.willStop());
}

TEST(VelTargetProfile, SmallTargetNeverReachesAcceleration) {
  const VT p = target(0.05);
  // Reaching acceleration 1 at jerk 10 already yields A^2/J = 0.1 of velocity, more than the 0.05
  // wanted. Two jerk phases of sqrt(v/J) = 0.0707 are enough, and the acceleration peaks at about
  // 0.707.
  EXPECT_NEAR(p.plannedStage1().t1, std::sqrt(0.005), 1e-15);
  EXPECT_NEAR(p.getDuration(), 2.0 * std::sqrt(0.005), 1e-15);
  EXPECT_NEAR(p.getState(p.getDuration()).velocity, 0.05, 1e-12);
}

TEST(VelTargetProfile, TimeBoundSqueezesTheRamp) {
  const VT p = target(0.5, 0.2);
  EXPECT_NEAR(p.getDuration(), 0.2, 1e-15);
  EXPECT_NEAR(p.plannedStage1().t1, 0.1, 1e-15);
  // The limits win over the target: 0.2 s leaves two jerk phases of 0.1, which reach 10 * 0.1^2 =
  // 0.1. The profile then holds 0.1 and not the 0.5 asked for.
  EXPECT_NEAR(p.plannedStage1().final_velocity, 0.1, 1e-12);
  EXPECT_NEAR(p.getState(1.0).velocity, 0.1, 1e-12);
}

TEST(VelTargetProfile, WillStopForTinyTargetOrPlannedStop) {
  EXPECT_TRUE(target(0.0005).willStop());
  VT p = target(0.5);
  EXPECT_FALSE(p.willStop());
  p.setStopTimePoint(-1.0);  // ignored
  EXPECT_FALSE(p.willStop());
  p.setStopTimePoint(1.0);
  EXPECT_TRUE(p.willStop());
  // A new target discards the planned stop, so a caller that still wants to stop has to set the
  // time again.
  p.setProfile({0.5, 0, 0}, 0.0);
  EXPECT_FALSE(p.willStop());
}

TEST(VelTargetProfile, StopAfterTheRamp) {
  VT p = target(0.5);
  p.setStopTimePoint(1.0);
  // The stop time is where braking begins, not where it ends: 1.0 less the ramp of 0.6 leaves 0.4
  // at constant velocity, and braking then lasts until 1.6.
  EXPECT_NEAR(p.constantTime(), 0.4, 1e-12);
  EXPECT_NEAR(p.stage2().T, 0.6, 1e-12);
  EXPECT_NEAR(p.getDuration(), 1.6, 1e-12);
  EXPECT_NEAR(p.getState(1.6).velocity, 0.0, 1e-12);
  EXPECT_EQ(p.getState(2.0).velocity, 0.0);
  EXPECT_NEAR(p.getState(1.0).velocity, 0.5, 1e-12);
}

TEST(VelTargetProfile, StopDistanceMirrorsTheRamp) {
  const VT p = target(0.5);
  EXPECT_NEAR(p.computeStopDistance(1.0), 0.15, 1e-12);
  // During the ramp: cut it, finish it and mirror it; the travelled distance then matches an
  // integration of the stop profile.
  for (double t : {0.05, 0.3, 0.55}) {
    // The stop goes into a copy, so p is still the running ramp when computeStopDistance is asked.
    // Cut at 0.05, the ramp has velocity 0.0125 and acceleration 0.5; taking that acceleration
    // back to zero at jerk 10 raises the velocity to 0.025 before any braking.
    VT stopped = p;
    stopped.setStopTimePoint(t);
    double dist = 0.0;
    const double h = 1e-5;
    for (double x = t; x < stopped.getDuration(); x += h)
      dist += (stopped.getState(x).velocity + stopped.getState(x + h).velocity) / 2.0 * h;
    EXPECT_NEAR(p.computeStopDistance(t), dist, 1e-5) << "t=" << t;
  }
}

TEST(VelTargetProfile, StoppedProfileIsContinuousAndBounded) {
  // The times hit the rising, the constant and the falling acceleration and then the held
  // velocity, since the ramp changes phase at 0.1, 0.5 and 0.6.
  for (double tp : {0.05, 0.3, 0.55, 2.0}) {
    VT p = target(0.5);
    p.setStopTimePoint(tp);
    const double h = 1e-4;
    auto prev = p.getState(0.0);
    for (double t = h; t <= p.getDuration() + 0.1; t += h) {
      const auto s = p.getState(t);
      ASSERT_NEAR(s.velocity, prev.velocity, 1.0 * h * (1 + 1e-6) + 1e-12) << "tp=" << tp << " t=" << t;
      ASSERT_NEAR(s.acceleration, prev.acceleration, 10.0 * h * (1 + 1e-6) + 1e-12) << "tp=" << tp << " t=" << t;
      ASSERT_LE(std::fabs(s.acceleration), 1.0 + 1e-12);
      ASSERT_GE(s.velocity, -1e-12);
      prev = s;
    }
    EXPECT_EQ(prev.velocity, 0.0);
  }
}

}  // namespace
}  // namespace file_traj_profile_test
}  // namespace orvik
