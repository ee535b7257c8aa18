// The planner's forward kinematics on a real robot model, and joint-move blending with it.
#include <gtest/gtest.h>

#include <cmath>

#include "kin_fixture.hpp"
#include "model/robot_model_handle.hpp"
#include "test_support/no_alloc.hpp"
#include "traj/robot_model_kinematics.hpp"
#include "traj_test_support.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"
#include "vqz/vqz_kin.h"

namespace orvik {
namespace file_traj_robot_model_test {
namespace {

TEST(RobotModelKinematics, MatchesTheModelsForwardKinematics) {
  for (int type : {0, 1, 2}) {
    vqz_test::Model m(type);
    ASSERT_TRUE(m.ok) << type;
    const RobotModelForwardKinematics fk(m.h->model);
    const int n = m.n();
    JointArray q(static_cast<std::size_t>(n));
    // The values -0.15, -0.05, 0.05 and so on differ from joint to joint and none is zero, so a
    // swapped or ignored joint would move the tool and show up against the reference pose.
    for (int i = 0; i < n; ++i) q[static_cast<std::size_t>(i)] = 0.1 * (i + 1) - 0.25;
    vqz_transform expected{};
    ASSERT_EQ(vqz_kin_fk_pose(m.h, q.data(), &expected), 0) << type;
    Frame f;
    ASSERT_TRUE(fk.computeFKPose(q, f)) << type;
    EXPECT_NEAR(f.p.x, expected.pose.x, 1e-12) << type;
    EXPECT_NEAR(f.p.y, expected.pose.y, 1e-12) << type;
    EXPECT_NEAR(f.p.z, expected.pose.z, 1e-12) << type;
    // Too few joint values is a failure, not a read past the end.
    EXPECT_FALSE(fk.computeFKPose(JointArray(static_cast<std::size_t>(n - 1)), f)) << type;
  }
  Frame unused;
  // Without a model the call has to report failure instead of following the null pointer.
  EXPECT_FALSE(RobotModelForwardKinematics(nullptr).computeFKPose(JointArray(6), unused));
}

TEST(RobotModelKinematics, JointMovesOfARealArmBlendWithoutAllocating) {
  vqz_test::Model m(0);
  ASSERT_TRUE(m.ok);
  const RobotModelForwardKinematics fk(m.h->model);
  const LimitParam lim = test::limits(6, 2.0, 5.0);
  TPTrajectoryPreProcessor pre;
  TPTrajectoryJoint::Param bp;
  bp.blend = {true, 0.05};
  // This move ends at exactly the joint values where b starts. That shared junction is where the
  // blend takes place, with a radius of 0.05.
  TPTrajectoryJoint a(test::joints({0, -1.0, 1.2, -0.3, 1.5, 0}), test::joints({0.8, -0.8, 1.0, -0.2, 1.5, 0.3}), bp);
  TPTrajectoryJoint b(test::joints({0.8, -0.8, 1.0, -0.2, 1.5, 0.3}), test::joints({1.2, -0.5, 0.7, -0.3, 1.2, 0.1}), {});
  ASSERT_TRUE(pre.processTPTrajectory(0.01, lim, &fk, a, nullptr));
  test_support::NoAllocScope guard;
  // Planning b with a as predecessor writes the blend data into a, so a has to be planned already.
  // The guard was created after that step and measures only this call, including its forward
  // kinematics.
  ASSERT_TRUE(pre.processTPTrajectory(0.01, lim, &fk, b, &a));
  const std::size_t frees = guard.frees();
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_TRUE(a.getBlendData().flag);
  // The blend may begin only once a is in its final deceleration, and before a has ended.
  EXPECT_GE(a.getBlendData().start_time, a.getVelocityProfile().getFinalDecTime());
  EXPECT_LT(a.getBlendData().start_time, a.getTotalTime());
  // At the blend start the tool is about the radius away from the junction (within one sample).
  Frame end, at;
  ASSERT_TRUE(fk.computeFKPose(a.getJntEndPose(), end));
  JointArray q;
  a.computeJntPoseByTime(a.getBlendData().start_time, q);
  ASSERT_TRUE(fk.computeFKPose(q, at));
  // The bound is twice the blend radius, which leaves room for the distance the tool covers within
  // one sample.
  EXPECT_LT(std::hypot(at.p.x - end.p.x, at.p.y - end.p.y, at.p.z - end.p.z), 0.1);
}

}  // namespace
}  // namespace file_traj_robot_model_test
}  // namespace orvik
