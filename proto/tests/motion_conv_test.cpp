// Conversions between posture messages and the motion library's plain records.
#include <gtest/gtest.h>

#include <cmath>

#include "proto/motion_conv.hpp"
#include "proto/pose_math.hpp"

namespace file_motion_conv_test {
namespace {

namespace posture = orvik_proto::orvik::posture;

// Builds a pose whose rotation is given only as Euler angles. The mutable_ calls create the
// sub-messages, so position and rotation are present even when the numbers passed are zero.
posture::CartesianPose pose(double x, double y, double z, double ex, double ey, double ez) {
  posture::CartesianPose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  auto* e = p.mutable_rotation()->mutable_euler_zyx();
  e->set_x(ex);
  e->set_y(ey);
  e->set_z(ez);
  return p;
}

TEST(MotionConv, WorkedExample) {
  const auto p = pose(1, 2, 3, 0.1, 0.2, 0.3);
  const vqz_transform t = proto::motion::to_vqz_transform(p);
  // The library record names the angles in z, y, x order: the angle about z (0.3) becomes alpha
  // and the one about x (0.1) becomes gamma. Swapping them would still compile, since they are all
  // plain doubles.
  EXPECT_EQ(t.rotation.alpha, 0.3);
  EXPECT_EQ(t.rotation.beta, 0.2);
  EXPECT_EQ(t.rotation.gamma, 0.1);
  EXPECT_EQ(t.pose.x, 1);
  EXPECT_EQ(t.pose.y, 2);
  EXPECT_EQ(t.pose.z, 3);
  const auto list = proto::motion::to_list(p);
  // Position first, then the angles in alpha, beta, gamma order, so the last three are reversed
  // against the arguments of pose().
  const std::array<double, 6> expected{1, 2, 3, 0.3, 0.2, 0.1};
  EXPECT_EQ(list, expected);
  const vqz_euler_zyx e = proto::motion::to_vqz_euler_zyx(p.rotation());
  EXPECT_EQ(e.alpha, 0.3);
  EXPECT_EQ(e.gamma, 0.1);

  // The record holds angles only, yet the message coming back carries the rotation in three forms,
  // with the quaternion and matrix filled in besides the angles.
  const posture::CartesianPose back = proto::motion::from_vqz_transform(t);
  ASSERT_TRUE(back.has_position());
  ASSERT_TRUE(back.rotation().has_euler_zyx());
  ASSERT_TRUE(back.rotation().has_quaternion());
  ASSERT_TRUE(back.rotation().has_matrix());
  EXPECT_EQ(back.rotation().euler_zyx().x(), 0.1);
  EXPECT_EQ(back.rotation().euler_zyx().y(), 0.2);
  EXPECT_EQ(back.rotation().euler_zyx().z(), 0.3);
  EXPECT_EQ(back.position().y(), 2);
  // And the six numbers read back into the same pose.
  const auto again = proto::pose::from_list(list);
  EXPECT_EQ(again.rotation().euler_zyx().x(), 0.1);
  EXPECT_EQ(again.position().z(), 3);
}

TEST(MotionConv, AbsentPartsAndMatrixOnly) {
  const posture::CartesianPose empty;
  const vqz_transform t = proto::motion::to_vqz_transform(empty);
  const double* v = &t.rotation.alpha;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], 0.0);
  const auto list = proto::motion::to_list(empty);
  for (double x : list) EXPECT_EQ(x, 0.0);

  // A rotation given only as a (scaled) matrix: angles of its nearest proper rotation.
  const auto full = pose(0, 0, 0, 0.1, 0.2, 0.3);
  const posture::RotationMatrix m = proto::pose::to_matrix(full.rotation());
  posture::CartesianPose matrix_only;
  auto* mm = matrix_only.mutable_rotation()->mutable_matrix();
  *mm = m;
  // The entries are read from m and not from mm, so each is scaled exactly once. A uniform factor
  // of 1.1 makes the matrix no longer a rotation but leaves its nearest rotation, and so the
  // expected angles, unchanged.
  mm->set_m11(m.m11() * 1.1);
  mm->set_m22(m.m22() * 1.1);
  mm->set_m33(m.m33() * 1.1);
  mm->set_m12(m.m12() * 1.1);
  mm->set_m13(m.m13() * 1.1);
  mm->set_m21(m.m21() * 1.1);
  mm->set_m23(m.m23() * 1.1);
  mm->set_m31(m.m31() * 1.1);
  mm->set_m32(m.m32() * 1.1);
  const vqz_transform tm = proto::motion::to_vqz_transform(matrix_only);
  // These angles are computed back from matrix entries, so they get a tolerance; the angles copied
  // in the worked example are compared exactly.
  EXPECT_NEAR(tm.rotation.alpha, 0.3, 1e-12);
  EXPECT_NEAR(tm.rotation.beta, 0.2, 1e-12);
  EXPECT_NEAR(tm.rotation.gamma, 0.1, 1e-12);
}

}  // namespace
}  // namespace file_motion_conv_test
