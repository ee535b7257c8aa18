/*
 * Evaluates circular arcs by path length. The constructor builds a frame at the centre with x
 * towards the start and z along the normal; getFrameByS turns s into an angle in that frame and
 * takes the orientation from the interpolator, driven by the same s. angleTo and sByAngle lead
 * back from a point to an angle and from an angle to s. The helpers work before a path exists: one
 * derives centre, normal and angle from three points, the other turns a start point about an axis.
 */
#include "vqz/traj/path_cartesian_circle.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kdl_bridge.hpp"
#include "rotational_interpoaltion_eulerzyz.hpp"

namespace orvik {

PathCartesianCircle::PathCartesianCircle(const Frame& start, const Frame& end, const Vector3& centre, const Vector3& normal,
                                         double angle, int type)
    : start_(start), end_(end), interp_(CreateRotationalInterpolation(type)), angle_(angle) {
  const KDL::Vector c = detail::toKdl(centre);
  KDL::Vector n = detail::toKdl(normal);
  n.Normalize();
  KDL::Vector x = detail::toKdl(start.p) - c;
  radius_ = x.Norm();
  x.Normalize();
  // KDL's product of two vectors is the cross product, so x, y, n form a right-handed frame when
  // the normal is perpendicular to x, and positive angles turn about the normal by the right-hand
  // rule.
  const KDL::Vector y = n * x;
  base_center_ = detail::fromKdl(KDL::Frame(KDL::Rotation(x, y, n), c));
  normal_ = normal;
  interp_->SetStartEnd(detail::toKdl(start.M), detail::toKdl(end.M));
  rot_angle_ = interp_->Angle();
  // The arc length counts as the translation, not the chord: radius 0.2 and angle pi give a
  // total_s_ of about 0.628, and s = 0.314 is then a quarter turn.
  const LengthRule r = applyLengthRule(radius_ * angle_, rot_angle_);
  total_s_ = r.total_s;
  trans_factor_ = r.trans_factor;
  rot_factor_ = r.rot_factor;
  measure_ = r.measure;
}

PathCartesianCircle::~PathCartesianCircle() = default;

void PathCartesianCircle::getFrameByS(double s, Frame& out, Twist* vel, Twist* acc) const noexcept {
  s = std::clamp(s, 0.0, total_s_);
  const KDL::Frame base = detail::toKdl(base_center_);
  // A circle of no radius stays at its start point.
  const double theta = radius_ > 0.0 ? trans_factor_ * s / radius_ : 0.0;
  // An empty path has total_s_ 0, so the clamp above brings a positive s here too and the start
  // frame is returned.
  if (!(s > 0.0)) {
    out.M = detail::snapRotation(interp_->Pos(0.0), start_.M);
    out.p = start_.p;
  } else {
    const KDL::Rotation r = interp_->Pos(rot_factor_ * s);
    // Just the orientation is snapped to the stored end. The position follows from the angle here
    // as well, so the path stops where angle_ puts it.
    out.M = s >= total_s_ ? detail::snapRotation(r, end_.M) : detail::fromKdl(r);
    out.p = detail::fromKdl(base * KDL::Vector(radius_ * std::cos(theta), radius_ * std::sin(theta), 0.0));
  }
  if (vel) {
    if (measure_ == kLengthEmpty || !(radius_ > 0.0)) {
      *vel = Twist{};
    } else {
      // Derivatives with respect to s.
      const KDL::Vector dp = base.M * KDL::Vector(-std::sin(theta), std::cos(theta), 0.0) * trans_factor_;
      *vel = {detail::fromKdl(dp), detail::fromKdl(interp_->Vel(rot_factor_ * s, rot_factor_))};
    }
  }
  if (acc) *acc = Twist{};
}

// Angle from the start point about the normal. The height of the point above the circle's plane
// and its distance from the centre do not matter. atan2 gives negative values for the second half
// turn, so -pi/2 is returned as 3*pi/2.
double PathCartesianCircle::angleTo(const Vector3& point) const noexcept {
  const KDL::Frame base = detail::toKdl(base_center_);
  const KDL::Vector local = base.M.Inverse() * (detail::toKdl(point) - base.p);
  const double theta = std::atan2(local.y(), local.x());
  return theta < 0.0 ? theta + 2.0 * std::numbers::pi : theta;
}

// Not limited to the arc: an angle beyond its end gives an s above total_s_, which getFrameByS
// clamps.
double PathCartesianCircle::sByAngle(double theta) const noexcept {
  // The inverse of getFrameByS's theta = trans_factor * s / radius.
  return radius_ > 0.0 && trans_factor_ > 0.0 ? theta * radius_ / trans_factor_ : 0.0;
}

namespace {
double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) noexcept {
  // Well conditioned near 0 and pi, unlike acos of the dot product.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}
Eigen::Vector3d toEigen(const Vector3& v) noexcept { return {v.x, v.y, v.z}; }
bool nearlyEqual(const Vector3& a, const Vector3& b) noexcept {
  return KDL::Equal(detail::toKdl(a), detail::toKdl(b), 0.001);
}
}  // namespace

// Returns 0 on success, -1 when two points agree to within 0.001 on every axis, -2 when the
// equations are singular (points on one line) and -3 when the solution does not satisfy them. The
// outputs are written on success only.
int CircleHelper::createCircleByThreePoints(const Vector3& p1, const Vector3& p2, const Vector3& p3, Vector3& centre,
                                            Vector3& normal, double& radius, double& angle) noexcept {
  if (nearlyEqual(p1, p2) || nearlyEqual(p1, p3) || nearlyEqual(p2, p3)) return -1;
  const Eigen::Vector3d a = toEigen(p1), b = toEigen(p2), c = toEigen(p3);
  const Eigen::Vector3d n = (b - a).cross(c - a);
  Eigen::Matrix3d m;
  // Three planes meet in the centre. The first two rows hold the points equally far from p1 and
  // p2, and from p1 and p3; the third is the plane of the points, where n.x equals n.a, which is
  // the determinant of the three points.
  m.row(0) = (b - a).transpose();
  m.row(1) = (c - a).transpose();
  m.row(2) = n.transpose();
  Eigen::Matrix3d pts;
  pts.row(0) = a.transpose();
  pts.row(1) = b.transpose();
  pts.row(2) = c.transpose();
  const Eigen::Vector3d rhs((b.squaredNorm() - a.squaredNorm()) / 2.0, (c.squaredNorm() - a.squaredNorm()) / 2.0, pts.determinant());
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(m);
  if (lu.rank() < 3) return -2;
  const Eigen::Vector3d x = lu.solve(rhs);
  if (!(m * x).isApprox(rhs, 1e-4) || !x.allFinite()) return -3;
  centre = {x.x(), x.y(), x.z()};
  radius = (a - x).norm();
  const Eigen::Vector3d u = a - x, w = b - x, d = c - x;
  const double t13 = angleBetween(u, d);
  const double t12 = angleBetween(u, w);
  const double t23 = angleBetween(w, d);
  // When p2 lies on the shorter arc, the two partial angles add up to t13. Otherwise the arc goes
  // the long way round: t13 = 90 degrees with t12 = t23 = 135 gives 270.
  angle = std::fabs(t13 - t12 - t23) < 1e-10 ? t13 : 2.0 * std::numbers::pi - t13;
  // The order p1, p2, p3 fixes the sign of the normal, so a positive turn about it meets p2 before
  // p3, in agreement with the angle above.
  const Eigen::Vector3d nn = n.normalized();
  normal = {nn.x(), nn.y(), nn.z()};
  return 0;
}

// Uses the same axes as the path constructor, so an angle means the same in both and angle 0 gives
// the start back to rounding.
void CircleHelper::computeAnglePoint(const Vector3& start, const Vector3& centre, const Vector3& normal, double angle,
                                     Vector3& point) noexcept {
  const KDL::Vector c = detail::toKdl(centre);
  KDL::Vector x = detail::toKdl(start) - c;
  const double r = x.Norm();
  x.Normalize();
  KDL::Vector z = detail::toKdl(normal);
  z.Normalize();
  const KDL::Vector y = z * x;
  point = detail::fromKdl(c + KDL::Rotation(x, y, z) * KDL::Vector(r * std::cos(angle), r * std::sin(angle), 0.0));
}

}  // namespace orvik
