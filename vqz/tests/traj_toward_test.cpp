// Toward moves: streamed joint targets re-planned from the state reached.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_support/no_alloc.hpp"
#include "vqz/traj/toward_trajectory.hpp"

namespace orvik {
namespace file_traj_toward_test {
namespace {

constexpr double kCycle = 0.01;

JointArray joints(std::initializer_list<double> v) {
  JointArray a(v.size());
  std::size_t i = 0;
  for (double x : v) a[i++] = x;
  return a;
}

JointArrayAcc at_rest(const JointArray& q) {
  JointArrayAcc s(q.size());
  s.q = q;
  return s;
}

// Limits as the buffer derives them: maximum velocity and acceleration scaled, jerk from the ramp of
// 20 cycles.
TPOnlineTrajectoryJoint::Limits limits(std::size_t n, double v = 1.0, double a = 2.0) {
  TPOnlineTrajectoryJoint::Limits l(n);
  for (std::size_t i = 0; i < n; ++i) {
    l.q[i] = v;
    l.qdot[i] = a;
    l.qdotdot[i] = a / (20 * kCycle);
  }
  return l;
}

JointArrayAcc target_state(const JointArray& q) { return at_rest(q); }

TEST(TowardMove, ClassificationAndNullMove) {
  const JointArray q = joints({0.1, -0.2, 0.3});
  TPOnlineTrajectoryJoint t(kCycle, at_rest(q), q, limits(3));
  EXPECT_EQ(t.getGroupType(), Trajectory::GroupType::Online);
  EXPECT_EQ(t.getSpaceType(), kSpaceJoint);
  EXPECT_EQ(t.getObjectType(), kObjectDestination);
  EXPECT_TRUE(t.isPathComplete());
  EXPECT_TRUE(t.isNullTrajectory());
  EXPECT_TRUE(t.inTargetState(nullptr));
  EXPECT_EQ(t.getTotalTime(), 0.0);

  TPOnlineTrajectoryJoint moving(kCycle, at_rest(q), joints({0.1, -0.2, 0.3 + 1e-3}), limits(3));
  EXPECT_FALSE(moving.isNullTrajectory());
  EXPECT_FALSE(moving.inTargetState(nullptr));
  EXPECT_FALSE(moving.planError());
}

TEST(TowardMove, ReachesTargetAtRest) {
  const JointArray start = joints({0, 0}), target = joints({0.5, -0.25});
  TPOnlineTrajectoryJoint t(kCycle, at_rest(start), target, limits(2));
  ASSERT_GT(t.getTotalTime(), 0.5);
  int cycles = 0;
  while (!t.inTargetState(nullptr) && cycles < 1000) {
    const auto& s = t.updateState(kCycle, 1.0);
    EXPECT_FALSE(s.zero_vel);
    ++cycles;
  }
  EXPECT_EQ(cycles, static_cast<int>(std::ceil(t.getTotalTime() / kCycle - 1e-9)));
  EXPECT_EQ(t.currentState().q.q, target);
  EXPECT_TRUE(t.currentState().in_target);
  EXPECT_TRUE(t.inZeroVelState());
  EXPECT_NEAR(t.currentState().elapsed_time, cycles * kCycle, 1e-12);
}

// Streams a new random target every few cycles and checks that the set-points a controller would
// send stay continuous in position, velocity and acceleration with the jerk bounded, across every
// switch, until the last target is reached.
TEST(TowardMove, StreamedTargetsStayContinuous) {
  std::mt19937 rng(5);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const std::size_t n = 6;
  const auto lim = limits(n, 1.5, 3.0);
  JointArray target(n);
  for (std::size_t i = 0; i < n; ++i) target[i] = uni(-1, 1);
  TPOnlineTrajectoryJoint t(kCycle, at_rest(JointArray(n)), target, lim);
  JointArrayAcc prev = t.currentState().q;
  int switches = 0;
  for (int cycle = 0; cycle < 3000; ++cycle) {
    if (cycle < 1500 && std::uniform_int_distribution<int>(0, 7)(rng) == 0) {
      for (std::size_t i = 0; i < n; ++i) target[i] += uni(-0.3, 0.3);
      const JointArrayAcc before = t.currentState().q;
      ASSERT_TRUE(t.setEndState(target_state(target)).has_value());
      ++switches;
      // The re-plan starts exactly where the arm is.
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(t.currentState().q.q[i], before.q[i]);
        EXPECT_EQ(t.currentState().q.qdot[i], before.qdot[i]);
        EXPECT_EQ(t.currentState().q.qdotdot[i], before.qdotdot[i]);
      }
      EXPECT_EQ(t.currentState().trajectory_time, 0.0);
    }
    const JointArrayAcc& s = t.updateState(kCycle, 1.0).q;
    for (std::size_t i = 0; i < n; ++i) {
      const double J = lim.qdotdot[i], h = kCycle;
      EXPECT_LE(std::fabs(s.qdot[i]), lim.q[i] + 1e-9) << "cycle " << cycle;
      EXPECT_LE(std::fabs(s.qdotdot[i]), lim.qdot[i] + 1e-9) << "cycle " << cycle;
      EXPECT_LE(std::fabs(s.qdotdot[i] - prev.qdotdot[i]), J * h + 1e-9) << "cycle " << cycle;
      EXPECT_LE(std::fabs(s.qdot[i] - prev.qdot[i] - prev.qdotdot[i] * h), J * h * h / 2 + 1e-9);
      EXPECT_LE(std::fabs(s.q[i] - prev.q[i] - prev.qdot[i] * h - prev.qdotdot[i] * h * h / 2), J * h * h * h / 6 + 1e-9);
    }
    prev = s;
    if (cycle >= 1500 && t.inTargetState(nullptr)) break;
  }
  EXPECT_GT(switches, 100);
  EXPECT_TRUE(t.inTargetState(nullptr));
  EXPECT_EQ(t.currentState().q.q, target);
}

TEST(TowardMove, SameTargetAgainContinuesTheMotion) {
  const JointArray target = joints({1.0, 0.3});
  TPOnlineTrajectoryJoint t(kCycle, at_rest(joints({0, 0})), target, limits(2));
  const double total = t.getTotalTime();
  for (int k = 0; k < 37; ++k) t.updateState(kCycle, 1.0);
  ASSERT_TRUE(t.setEndState(target_state(target)).has_value());
  EXPECT_NEAR(t.getTotalTime(), total - 37 * kCycle, 1e-6);
}

TEST(TowardMove, VelocityScaleZeroHoldsTheMove) {
  TPOnlineTrajectoryJoint t(kCycle, at_rest(joints({0})), joints({1}), limits(1));
  for (int k = 0; k < 10; ++k) t.updateState(kCycle, 1.0);
  const auto before = t.currentState();
  const auto& s = t.updateState(kCycle, 0.0);
  EXPECT_TRUE(s.zero_vel);
  EXPECT_TRUE(t.inZeroVelState());
  EXPECT_EQ(s.trajectory_time, before.trajectory_time);
  EXPECT_EQ(s.q.q, before.q.q);
  EXPECT_NEAR(s.elapsed_time, before.elapsed_time + kCycle, 1e-15);
  // Half speed: the trajectory clock runs at half the elapsed one.
  t.updateState(kCycle, 0.5);
  EXPECT_NEAR(t.currentState().trajectory_time, before.trajectory_time + 0.5 * kCycle, 1e-15);
  // A speed factor that is not a number does not move the clock.
  t.updateState(kCycle, std::nan(""));
  EXPECT_NEAR(t.currentState().trajectory_time, before.trajectory_time + 0.5 * kCycle, 1e-15);
}

TEST(TowardMove, InTargetOnlyWhenTheStateEqualsTheEnd) {
  // An end state in motion cannot be planned: the planned duration is over at once, but the move
  // is not in its target and holds its start.
  JointArrayAcc end = at_rest(joints({0.5}));
  end.qdot[0] = 0.2;
  TPOnlineTrajectoryJoint t(kCycle, at_rest(joints({0})), end, limits(1));
  ASSERT_TRUE(t.planError());
  EXPECT_EQ(*t.planError(), vqz::otg::Error::TargetNotAtRest);
  const auto& s = t.updateState(kCycle, 1.0);
  EXPECT_TRUE(s.in_target);
  EXPECT_FALSE(t.inTargetState(nullptr));
  EXPECT_EQ(s.q.q[0], 0.0);
  // Within KDL's epsilon counts as reached.
  TPOnlineTrajectoryJoint near(kCycle, at_rest(joints({0.5 + 5e-7})), joints({0.5}), limits(1));
  EXPECT_TRUE(near.isNullTrajectory());
  EXPECT_TRUE(near.inTargetState(nullptr));
}

TEST(TowardMove, FailedReplanKeepsFollowingThePreviousPlan) {
  TPOnlineTrajectoryJoint t(kCycle, at_rest(joints({0})), joints({1}), limits(1));
  for (int k = 0; k < 30; ++k) t.updateState(kCycle, 1.0);
  const auto before = t.currentState();
  auto bad = limits(1);
  bad.q[0] = 0.0;  // a velocity scale of 0
  t.setLimit(bad);
  const auto r = t.setEndState(target_state(joints({2})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), vqz::otg::Error::InvalidLimit);
  EXPECT_EQ(t.currentState().trajectory_time, before.trajectory_time);
  const auto& s = t.updateState(kCycle, 1.0);
  EXPECT_GT(s.q.q[0], before.q.q[0]);
  EXPECT_NEAR(s.q.q[0], before.q.q[0] + before.q.qdot[0] * kCycle, 0.01);
  // The refused target is not taken: the move still ends, at rest on its previous target.
  EXPECT_EQ(t.getJntEndState().q[0], 1.0);
  for (int k = 0; k < 1000 && !t.inTargetState(nullptr); ++k) t.updateState(kCycle, 1.0);
  EXPECT_TRUE(t.inTargetState(nullptr));
  EXPECT_EQ(t.currentState().q.q[0], 1.0);
  // Good limits again: the next target re-plans from where the arm is.
  t.setLimit(limits(1));
  ASSERT_TRUE(t.setEndState(target_state(joints({2}))).has_value());
  EXPECT_FALSE(t.planError());
}

TEST(TowardMove, ReplanningDoesNotAllocate) {
  TPOnlineTrajectoryJoint t(kCycle, at_rest(JointArray(6)), JointArray(6), limits(6));
  JointArrayAcc end(6);
  test_support::NoAllocScope guard;
  for (int k = 0; k < 200; ++k) {
    end.q[static_cast<std::size_t>(k % 6)] += 0.01;
    (void)t.setEndState(end);
    t.updateState(kCycle, 1.0);
  }
  const std::size_t frees = guard.frees();
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(frees, 0u);
}

}  // namespace
}  // namespace file_traj_toward_test
}  // namespace orvik
