/*
 * Exercises the C kinematics interface on small robot models: conversions to and from KDL, chain
 * building from DH rows, handle life cycle, forward kinematics and allocation-free cycles. Most
 * tests build a Model from a type number and call the vqz functions through its handle, reaching
 * behind it with orvik::model_of when the interface does not expose a value. Init replaces
 * whatever model a handle holds, and tool settings change the chain in place, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "kin/kinematic_solver.hpp"
#include "kin_fixture.hpp"
#include "model/chain_helper.hpp"
#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"
#include "test_support/no_alloc.hpp"
#include "vqz/vqz_kin.h"

namespace file_kin_model_test {
namespace {

using vqz_test::Model;
constexpr double kPi = std::numbers::pi;

TEST(KinConversions, TransformRoundTripAndGimbalLock) {
  const vqz_transform t{{0.3, -1.2, 2.9}, {1, 2, 3}};
  KDL::Frame f;
  vqz_transform_to_kdl_frame(t, f);
  vqz_transform back{};
  kdl_frame_to_vqz_transform(f, back);
  EXPECT_NEAR(back.rotation.alpha, 0.3, 1e-12);
  EXPECT_NEAR(back.rotation.beta, -1.2, 1e-12);
  EXPECT_NEAR(back.rotation.gamma, 2.9, 1e-12);
  EXPECT_EQ(back.pose.x, 1);
  EXPECT_EQ(back.pose.z, 3);
  // RotZ(alpha) RotY(beta) RotX(gamma) is KDL's RPY(gamma, beta, alpha).
  EXPECT_TRUE(KDL::Equal(f.M, KDL::Rotation::RPY(2.9, -1.2, 0.3), 1e-12));

  // At beta = pi/2 the alpha and gamma rotations share one axis, so only their difference can be
  // recovered. The conversion settles this by returning gamma as exactly 0.
  const vqz_transform lock{{0.4, kPi / 2, 0.3}, {0, 0, 0}};
  vqz_transform_to_kdl_frame(lock, f);
  kdl_frame_to_vqz_transform(f, back);
  EXPECT_EQ(back.rotation.gamma, 0.0);
  EXPECT_NEAR(back.rotation.beta, kPi / 2, 1e-7);
  EXPECT_NEAR(back.rotation.alpha, 0.1, 1e-7);  // the whole z rotation: 0.4 - 0.3

  const vqz_twist tw{{1, 2, 3}, {4, 5, 6}};
  KDL::Twist kt;
  vqz_twist_to_kdl_twist(tw, kt);
  EXPECT_EQ(kt.vel, KDL::Vector(1, 2, 3));
  EXPECT_EQ(kt.rot, KDL::Vector(4, 5, 6));
  const vqz_wrench wr{{1, 2, 3}, {4, 5, 6}};
  KDL::Wrench kw;
  vqz_wrench_to_kdl_wrench(wr, kw);
  EXPECT_EQ(kw.force, KDL::Vector(1, 2, 3));
  EXPECT_EQ(kw.torque, KDL::Vector(4, 5, 6));
  vqz_wrench wr2{};
  kdl_wrench_to_vqz_wrench(kw, wr2);
  // A byte comparison is valid here because a wrench is six doubles without padding.
  EXPECT_EQ(std::memcmp(&wr, &wr2, sizeof wr), 0);
}

TEST(KinChain, ModifiedDhReadBack) {
  auto cfg = vqz_test::six_axis_config();
  // The fields are a, alpha, d, theta. Link k reads back in row k + 1, since row 0 is the base and
  // row 7 the tool, which stays all zero until a TCP is set.
  cfg->links[0].dh = {0.0, 0.3, 0.15, 0.2};    // d > 0: repeated
  cfg->links[2].dh = {0.4, 0.0, -0.1, 0.0};    // d < 0: |d| and alpha + pi
  cfg->links[4].dh = {0.0, 0.5, 0.0, 2.5};     // d = 0, cos(theta) < 0: alpha + pi
  Model m(0);
  ASSERT_EQ(vqz_rm_init(m.h, cfg.get(), 0), 0);
  vqz_link_dh_config mdh[8];
  uint64_t count = 0;
  ASSERT_EQ(vqz_rm_get_mdh(m.h, &count, mdh), mdh);
  ASSERT_EQ(count, 8u);
  for (int k : {0, 7}) {
    EXPECT_EQ(mdh[k].a, 0);
    EXPECT_EQ(mdh[k].alpha, 0);
    EXPECT_EQ(mdh[k].d, 0);
    EXPECT_EQ(mdh[k].theta, 0);
  }
  EXPECT_NEAR(mdh[1].alpha, 0.3, 1e-12);
  EXPECT_NEAR(mdh[1].theta, 0.2, 1e-12);
  EXPECT_NEAR(mdh[1].d, 0.15, 1e-12);
  EXPECT_NEAR(mdh[2].alpha, kPi / 2, 1e-12);
  EXPECT_NEAR(mdh[2].d, 0.12, 1e-12);
  EXPECT_NEAR(mdh[3].d, 0.1, 1e-12);
  // The configured alpha was 0, so the flip gives pi or -pi. Both are the same angle, hence the
  // absolute value.
  EXPECT_NEAR(std::fabs(mdh[3].alpha), kPi, 1e-12);
  EXPECT_NEAR(mdh[3].a, 0.4, 1e-12);
  EXPECT_NEAR(mdh[5].d, 0.0, 1e-12);
  // 0.5 + pi is about 3.64 and may come back as -2.64. The remainder drops whole turns before
  // comparing.
  EXPECT_NEAR(std::remainder(mdh[5].alpha - (0.5 + kPi), 2 * kPi), 0.0, 1e-12);

  const vqz_transform tcp{{0.0, 0.0, 0.0}, {0.01, 0.02, 0.15}};
  ASSERT_EQ(vqz_rm_set_tcp_transform(m.h, &tcp), 0);
  vqz_rm_get_mdh(m.h, &count, mdh);
  EXPECT_NEAR(mdh[7].a, 0.01, 1e-12);
  // The row's d is the length of the offset's y-z part, here sqrt(0.02² + 0.15²), about 0.151. A
  // length carries no sign, which is why a negative d reads back positive with alpha turned by pi.
  EXPECT_NEAR(mdh[7].d, std::hypot(0.02, 0.15), 1e-12);
}

// Two models get the same tool and load in opposite order. The mass agrees, but the centre of
// gravity stored in the last segment does not, so callers must keep to one order.
TEST(KinChain, PayloadAndTcpOrderMatters) {
  const vqz_transform tcp{{0.5, 0.0, 0.0}, {0.0, 0.0, 0.2}};
  const vqz_tool_payload load{2.0, {0.05, 0.0, 0.1}};
  Model a(0), b(0);
  vqz_rm_set_tool_payload(a.h, &load);
  vqz_rm_set_tcp_transform(a.h, &tcp);
  vqz_rm_set_tcp_transform(b.h, &tcp);
  vqz_rm_set_tool_payload(b.h, &load);
  const auto ia = orvik::model_of(a.h)->chain().segments.back().getInertia();
  const auto ib = orvik::model_of(b.h)->chain().segments.back().getInertia();
  EXPECT_DOUBLE_EQ(ia.getMass(), 2.0);
  EXPECT_DOUBLE_EQ(ib.getMass(), 2.0);
  // TCP then payload: com - p, ignoring the TCP rotation.
  EXPECT_TRUE(KDL::Equal(ib.getCOG(), KDL::Vector(0.05, 0.0, -0.1), 1e-12));
  EXPECT_FALSE(KDL::Equal(ia.getCOG(), ib.getCOG(), 1e-6));
}

TEST(KinChain, HelperRules) {
  // 7 stands for an unknown joint type: the result is a fixed joint, and the requested name "x" is
  // dropped.
  const KDL::Joint j = orvik::ChainHelper::createJoint("x", static_cast<orvik::ChainHelper::JointType>(7),
                                                       KDL::Frame::Identity());
  EXPECT_EQ(j.getType(), KDL::Joint::Fixed);
  EXPECT_EQ(j.getName(), "NoName");
  auto model = orvik::vqz_robot_model_create_61(*vqz_test::six_axis_config());
  ASSERT_TRUE(model);
  // A list of the wrong length is refused and the eight existing entries stay.
  EXPECT_FALSE(model->setSTLFiles({"a", "b"}));
  EXPECT_EQ(model->stl_files().size(), 8u);
  EXPECT_EQ(model->chain().getSegment(3).getName(), "link_3");
}

TEST(KinModel, InitRules) {
  Model m(2);
  EXPECT_EQ(m.n(), 5);
  // This type has five joints, and the names skip joint_2 instead of being renumbered.
  const std::vector<std::string> names{"joint_1", "joint_3", "joint_4", "joint_5", "joint_6"};
  EXPECT_EQ(orvik::model_of(m.h)->joints_name(), names);
  EXPECT_EQ(orvik::model_of(m.h)->name(), "5a");
  Model six(0);
  EXPECT_EQ(orvik::model_of(six.h)->name(), "qv7");

  auto cfg = vqz_test::six_axis_config();
  std::strcpy(cfg->name, "arm-x");
  std::strcpy(cfg->stl_files[0], "base.stl");
  ASSERT_EQ(vqz_rm_init(six.h, cfg.get(), 0), 0);
  EXPECT_EQ(orvik::model_of(six.h)->name(), "arm-x");
  EXPECT_EQ(orvik::model_of(six.h)->stl_files()[0], "base.stl");
  // A name without its NUL is read up to the end of its field only.
  std::memset(cfg->name, 'n', sizeof cfg->name);
  ASSERT_EQ(vqz_rm_init(six.h, cfg.get(), 0), 0);
  EXPECT_EQ(orvik::model_of(six.h)->name().size(), 200u);

  cfg->link_count = 7;
  EXPECT_EQ(vqz_rm_init(six.h, cfg.get(), 0), -1);
  // A failed init also discards the model the handle held before, so the joint count falls to 0.
  EXPECT_EQ(vqz_rm_joint_dof(six.h), 0u);
  // Restoring the valid count leaves the type number 3 as the only reason for the next refusal.
  cfg->link_count = 6;
  EXPECT_EQ(vqz_rm_init(six.h, cfg.get(), 3), -1);
  EXPECT_EQ(vqz_rm_init(six.h, nullptr, 0), -1);
  EXPECT_EQ(vqz_rm_init(nullptr, cfg.get(), 0), -1);
}

// After a failed init every entry point refuses instead of touching a missing model.
TEST(KinModel, HandleWithoutModelIsRefused) {
  // A handle can lack a model in two ways: it was never initialised, or its init failed, here
  // through a five-axis configuration given with type 0.
  for (bool fresh : {true, false}) {
    Model m(0);
    if (fresh) {
      vqz_rm_delete(&m.h);
      m.h = vqz_rm_new();
    } else {
      ASSERT_EQ(vqz_rm_init(m.h, vqz_test::five_axis_config().get(), 0), -1);
    }
    const double q[16] = {};
    double seed[16] = {};
    // Starting from ones shows that a refused call clears the pose rather than leaving it alone.
    vqz_transform out{{1, 1, 1}, {1, 1, 1}};
    const vqz_transform target{};
    int32_t count = 5;
    double rows[8][16];
    EXPECT_EQ(vqz_kin_fk_pose(m.h, q, &out), -1);
    EXPECT_EQ(out.pose.x, 0.0);
    EXPECT_EQ(vqz_kin_fk_pose_by_index(m.h, q, 2, &out), -1);
    EXPECT_EQ(vqz_kin_ik_pose(m.h, &target, seed), -1);
    EXPECT_EQ(vqz_kin_all_ik_poses(m.h, &target, &count, rows), -1);
    // The refused IK call leaves the caller's count untouched, whereas the DH query below sets its
    // count to 0.
    EXPECT_EQ(count, 5);
    EXPECT_EQ(vqz_kin_manipulation_measure(m.h, q), -1.0);
    EXPECT_EQ(vqz_kin_get_singularity_type(m.h, q), -1);
    uint64_t n = 9;
    vqz_link_dh_config mdh[8];
    vqz_rm_get_mdh(m.h, &n, mdh);
    EXPECT_EQ(n, 0u);
    const vqz_tool_payload load{1, {0, 0, 0}};
    EXPECT_EQ(vqz_rm_set_tool_payload(m.h, &load), -1);
    EXPECT_EQ(vqz_rm_set_tcp_transform(m.h, &target), -1);
    EXPECT_EQ(vqz_rm_joint_dof(m.h), 0u);
  }
  EXPECT_EQ(vqz_kin_fk_pose(nullptr, nullptr, nullptr), -1);
  // Delete accepts both a null argument and a pointer to a null handle.
  vqz_rm_delete(nullptr);
  vqz_robot_model* none = nullptr;
  vqz_rm_delete(&none);
}

TEST(KinModel, NonFiniteToolSettingsAreRefused) {
  Model m(0);
  const vqz_transform bad_tcp{{0, std::nan(""), 0}, {0, 0, 0.1}};
  const vqz_tool_payload bad_load{INFINITY, {0, 0, 0}};
  EXPECT_EQ(vqz_rm_set_tcp_transform(m.h, &bad_tcp), -1);
  EXPECT_EQ(vqz_rm_set_tool_payload(m.h, &bad_load), -1);
  const double q[6] = {0.1, -0.5, 1, 0.2, 0.9, 0};
  vqz_transform out;
  // A refused setting must not leave a NaN in the chain, so forward kinematics still gives finite
  // numbers.
  ASSERT_EQ(vqz_kin_fk_pose(m.h, q, &out), 0);
  EXPECT_TRUE(std::isfinite(out.pose.x));
}

TEST(KinForward, SegmentIndexRules) {
  Model m(0);
  const double q[6] = {0.1, -0.5, 1.0, 0.2, 0.9, -0.3};
  vqz_transform tcp, by_index;
  ASSERT_EQ(vqz_kin_fk_pose(m.h, q, &tcp), 0);
  // Index -1 and index 8 both mean the end of the chain, and the results must match fpk_pose bit
  // for bit. Index 0 is the base, with a zero transform, and 9 is out of range.
  ASSERT_EQ(vqz_kin_fk_pose_by_index(m.h, q, -1, &by_index), 0);
  EXPECT_EQ(std::memcmp(&tcp, &by_index, sizeof tcp), 0);
  ASSERT_EQ(vqz_kin_fk_pose_by_index(m.h, q, 8, &by_index), 0);
  EXPECT_EQ(std::memcmp(&tcp, &by_index, sizeof tcp), 0);
  auto is_zero = [](const vqz_transform& t) {
    const double* v = &t.rotation.alpha;
    for (int i = 0; i < 6; ++i) {
      if (v[i] != 0.0) return false;
    }
    return true;
  };
  ASSERT_EQ(vqz_kin_fk_pose_by_index(m.h, q, 0, &by_index), 0);
  EXPECT_TRUE(is_zero(by_index));
  vqz_transform above{{1, 1, 1}, {1, 1, 1}};
  EXPECT_EQ(vqz_kin_fk_pose_by_index(m.h, q, 9, &above), -1);
  EXPECT_TRUE(is_zero(above));
  // The TCP pose includes the tool frame; the flange (segment 7) does not.
  const vqz_transform tool{{0, 0, 0}, {0, 0, 0.2}};
  vqz_rm_set_tcp_transform(m.h, &tool);
  vqz_transform flange;
  vqz_kin_fk_pose(m.h, q, &tcp);
  vqz_kin_fk_pose_by_index(m.h, q, 7, &flange);
  KDL::Frame ft, ff;
  vqz_transform_to_kdl_frame(tcp, ft);
  vqz_transform_to_kdl_frame(flange, ff);
  EXPECT_TRUE(KDL::Equal(ft.p, ff * KDL::Vector(0, 0, 0.2), 1e-12));
}

TEST(KinForward, ManipulabilityAndSolverRules) {
  for (int type : {0, 1, 2}) {
    Model m(type);
    const double q[6] = {0.1, -0.5, 1.0, 0.2, 0.9, -0.3};
    EXPECT_GT(vqz_kin_manipulation_measure(m.h, q), 0.0);
    auto& solver = orvik::model_of(m.h)->kinematic_solver();
    EXPECT_EQ(solver.ikMethod(), 0);
    // Three entries match no model here, so the solver must refuse the size.
    KDL::JntArray wrong(3);
    KDL::Frame f;
    EXPECT_FALSE(solver.computeFKPose(wrong, f));
  }
  Model m(0);
  const double stretched[6] = {0.1, -0.5, 0.0, 0.2, 0.9, -0.3};  // elbow straight
  EXPECT_NEAR(vqz_kin_manipulation_measure(m.h, stretched), 0.0, 1e-12);
  // Only bit 0 is examined, so other bits may be set as well.
  EXPECT_EQ(vqz_kin_get_singularity_type(m.h, stretched) & 1, 1);
}

// Per-cycle kinematics allocate nothing once the handle is built.
TEST(KinNoAlloc, PerCycleCalls) {
  for (int type : {0, 1, 2}) {
    Model m(type);
    double q[6] = {0.1, -0.5, 1.0, 0.2, 0.9, -0.3};
    vqz_transform pose;
    // Running both calls once before the guard keeps first-use allocations out of the count.
    vqz_kin_fk_pose(m.h, q, &pose);  // warm-up
    vqz_kin_ik_pose(m.h, &pose, q);
    test_support::NoAllocScope guard;
    for (int i = 0; i < 100; ++i) {
      q[1] += 1e-3;
      vqz_kin_fk_pose(m.h, q, &pose);
      vqz_kin_fk_pose_by_index(m.h, q, 3, &pose);
      // The by-index call overwrote pose with segment 3, so the end pose is computed again before
      // IK uses it as its target. IK takes q as its seed and writes the solution back into it.
      vqz_kin_fk_pose(m.h, q, &pose);
      EXPECT_EQ(vqz_kin_ik_pose(m.h, &pose, q), 0);
      (void)vqz_kin_manipulation_measure(m.h, q);
      (void)vqz_kin_get_singularity_type(m.h, q);
    }
    EXPECT_EQ(guard.allocations(), 0u) << "type " << type;
  }
}

}  // namespace
}  // namespace file_kin_model_test
