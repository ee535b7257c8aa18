/*
 * Fits a tool offset to many poses by least squares and builds a frame from three points by cross
 * products. calculateTranslation passes its own result to calculateStdDevia, so the spread it
 * tests is that of the points the fitted offset produces.
 */
#include "kin/tool_kinematic_calibration.hpp"

#include <Eigen/Dense>

#include <cmath>

#include "util/eigen_svd.hpp"

namespace orvik {

int ToolKinematicCalibration::calculateTranslation(const std::vector<KDL::Frame>& poses, KDL::Vector& out,
                                                   double tolerance) {
  const std::size_t n = poses.size();
  if (n <= 3) return -1;
  // Every pose maps t to the same unknown point. Subtracting pose 0's equation removes that point
  // and leaves (Mi - M0) t = p0 - pi, three rows per further pose: four poses give a 9 x 3 system.
  Eigen::MatrixXd A(3 * (n - 1), 3);
  Eigen::VectorXd b(3 * (n - 1));
  const KDL::Frame& f0 = poses[0];
  for (std::size_t i = 1; i < n; ++i) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) A(3 * (i - 1) + r, c) = poses[i].M(r, c) - f0.M(r, c);
      b(3 * (i - 1) + r) = f0.p(r) - poses[i].p(r);
    }
  }
  // The SVD still gives an answer, the shortest one, when the poses turn too little to fix every
  // direction of t.
  const Eigen::Vector3d t = A.bdcSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
  out = KDL::Vector(t(0), t(1), t(2));
  if (tolerance > 0) {
    const KDL::Vector d = calculateStdDevia(poses, out);
    // A NaN spread (non-finite poses) must not pass the test.
    if (!(d.x() <= tolerance) || !(d.y() <= tolerance) || !(d.z() <= tolerance)) return -2;
  }
  return 0;
}

KDL::Vector ToolKinematicCalibration::calculateStdDevia(const std::vector<KDL::Frame>& poses, const KDL::Vector& t) {
  const std::size_t n = poses.size();
  if (n < 2) return KDL::Vector::Zero();
  KDL::Vector mean = KDL::Vector::Zero();
  for (const auto& f : poses) mean += f * t;
  mean = mean / static_cast<double>(n);
  double sum[3] = {0, 0, 0};
  for (const auto& f : poses) {
    const KDL::Vector q = f * t;
    for (int k = 0; k < 3; ++k) sum[k] += (q(k) - mean(k)) * (q(k) - mean(k));
  }
  const double dof = static_cast<double>(n - 1);
  return KDL::Vector(std::sqrt(sum[0] / dof), std::sqrt(sum[1] / dof), std::sqrt(sum[2] / dof));
}

int FrameKinematicCalibration::calculateFrame(const KDL::Vector& origin, const KDL::Vector& x_point,
                                              const KDL::Vector& xy_point, KDL::Frame& out, double min_length) {
  KDL::Vector ex = x_point - origin;
  if (ex.Normalize() < min_length) return -1;
  KDL::Vector ey0 = xy_point - origin;
  if (ey0.Normalize() < min_length) return -1;
  // Both factors have unit length, so the length Normalize returns is the sine of the angle
  // between them.
  KDL::Vector ez = ex * ey0;
  if (ez.Normalize() < min_length) return -2;
  // Recomputed to be perpendicular to ex; xy_point only decides on which side of the x axis ey
  // lies.
  KDL::Vector ey = ez * ex;
  if (ey.Normalize() < min_length) return -2;
  out = KDL::Frame(KDL::Rotation(ex, ey, ez), origin);
  return 0;
}

}  // namespace orvik
