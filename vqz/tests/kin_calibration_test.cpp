/*
 * Checks two calibrations against inputs whose answer is known in advance: the tool offset from
 * flange poses, and a frame from an origin, a point on x and a point towards y. Tool poses are
 * generated from a chosen offset, which the solver must then recover. Failure cases preload the
 * output with a marker such as 7 or 9, so an output written despite an error code shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kin/tool_kinematic_calibration.hpp"
#include "model/vqz_math_utils.hpp"
#include "vqz/vqz_kin.h"

namespace file_kin_calibration_test {
namespace {

// Flange poses that turn about one tool point: p_i = point - R_i t.
std::vector<vqz_transform> poses_about(const KDL::Vector& point, const KDL::Vector& t, int n, double noise = 0) {
  std::vector<vqz_transform> out;
  for (int i = 0; i < n; ++i) {
    // All three angles change with i, so the orientations differ; p_i - p_j = (R_j - R_i) t then
    // carries information about t.
    const KDL::Rotation r = KDL::Rotation::EulerZYX(0.3 * i, 0.2 - 0.15 * i, 0.1 + 0.25 * i);
    // With noise 0.01, x shifts by 0 or 0.01 and z by 0, -0.01 or -0.02, so no single tool point
    // fits all poses.
    KDL::Frame f(r, point - r * t + KDL::Vector(noise * (i % 2), 0, -noise * (i % 3)));
    vqz_transform v;
    kdl_frame_to_vqz_transform(f, v);
    out.push_back(v);
  }
  return out;
}

TEST(KinCalibration, ToolOffset) {
  const KDL::Vector t(0.01, -0.02, 0.15);
  const auto poses = poses_about(KDL::Vector(0.4, 0.1, 0.2), t, 4);
  vqz_translation out{};
  ASSERT_EQ(vqz_kin_cal_translation(poses.data(), 4, &out, 0.0f), 0);
  EXPECT_NEAR(out.x, 0.01, 1e-9);
  EXPECT_NEAR(out.y, -0.02, 1e-9);
  EXPECT_NEAR(out.z, 0.15, 1e-9);
  ASSERT_EQ(vqz_kin_cal_translation(poses.data(), 4, &out, 1e-4f), 0);

  const vqz_translation untouched{7, 7, 7};
  out = untouched;
  EXPECT_EQ(vqz_kin_cal_translation(poses.data(), 3, &out, 0.0f), -1);
  EXPECT_EQ(out.x, 7);
  const auto noisy = poses_about(KDL::Vector(0.4, 0.1, 0.2), t, 6, 0.01);
  // The last argument bounds the accepted misfit; 0 switches that check off, so the same noisy
  // poses pass on the next line.
  EXPECT_EQ(vqz_kin_cal_translation(noisy.data(), 6, &out, 0.001f), -2);
  EXPECT_EQ(vqz_kin_cal_translation(noisy.data(), 6, &out, 0.0f), 0);
  auto bad = poses;
  bad[2].pose.y = std::nan("");
  out = untouched;
  EXPECT_EQ(vqz_kin_cal_translation(bad.data(), 4, &out, 0.0f), -1);
  EXPECT_EQ(out.x, 7);
}

// With equal rotations R_j - R_i is zero and the offset cannot be observed; the starting (1, 1, 1)
// must still be overwritten with zero.
TEST(KinCalibration, SharedRotationGivesZeroOffset) {
  std::vector<KDL::Frame> poses;
  for (int i = 0; i < 5; ++i) poses.emplace_back(KDL::Rotation::RotZ(0.4), KDL::Vector(0.1 * i, 0, 0));
  KDL::Vector t(1, 1, 1);
  ASSERT_EQ(orvik::ToolKinematicCalibration::calculateTranslation(poses, t, 0.0), 0);
  EXPECT_NEAR(t.Norm(), 0.0, 1e-12);
}

TEST(KinCalibration, FrameFromThreePoints) {
  struct Case {
    vqz_translation o, x, y;
    double min_length;
    int rc;
  };
  // Row two has long enough arms, but y lies only 0.001 off the x line, giving -2. In row four the
  // 0.02 arm itself is under 0.03, giving -1.
  const Case cases[] = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0.03, 0},
      {{0, 0, 0}, {1, 0, 0}, {2, 0.001, 0}, 0.03, -2},
      {{0, 0, 0}, {0.01, 0, 0}, {0, 1, 0}, 0.03, -1},
      {{0, 0, 0}, {1, 0, 0}, {0, 0.02, 0}, 0.03, -1},
      {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0.0, 0},  // coincident points never fail with L = 0
      {{0, 0, 0}, {std::nan(""), 0, 0}, {0, 1, 0}, 0.0, -1},
  };
  for (const auto& c : cases) {
    vqz_transform out{{9, 9, 9}, {9, 9, 9}};
    EXPECT_EQ(vqz_kin_cal_transform_from_oxy(&c.o, &c.x, &c.y, &out, c.min_length), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(out.pose.x, 9);
    }
  }
  const vqz_translation o{0.5, 0.2, 0.1}, x{1.5, 0.2, 0.1}, y{0.5, 1.2, 0.1};
  vqz_transform out{};
  ASSERT_EQ(vqz_kin_cal_transform_from_oxy(&o, &x, &y, &out, 0.03), 0);
  EXPECT_NEAR(out.rotation.alpha, 0, 1e-12);
  EXPECT_NEAR(out.rotation.beta, 0, 1e-12);
  EXPECT_NEAR(out.rotation.gamma, 0, 1e-12);
  EXPECT_EQ(out.pose.x, 0.5);
  // A frame turned 90 degrees about z.
  const vqz_translation x2{0.5, 1.2, 0.1}, y2{-0.5, 0.2, 0.1};
  // Here x points along +y and y along -x, so alpha is the turn about z.
  ASSERT_EQ(vqz_kin_cal_transform_from_oxy(&o, &x2, &y2, &out, 0.03), 0);
  EXPECT_NEAR(out.rotation.alpha, M_PI / 2, 1e-12);
}

}  // namespace
}  // namespace file_kin_calibration_test
