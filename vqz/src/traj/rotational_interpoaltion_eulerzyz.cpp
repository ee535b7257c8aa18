/*
 * Interpolates orientation linearly in angles instead of about one axis. SetStartEnd converts both
 * rotations with ToVector, Pos blends the vectors and ToRotation builds the matrix, so SetStartEnd
 * has to come before Pos. ToRotation reads y and z but not x, so its results keep the third column
 * free of an x component. The factory chooses between this and KDL's single-axis interpolation.
 */
#include "rotational_interpoaltion_eulerzyz.hpp"

#include <cmath>
#include <kdl/rotational_interpolation_sa.hpp>
#include <numbers>
#include <ostream>

#include "kdl_bridge.hpp"
#include "vqz/traj/path_cartesian.hpp"

namespace orvik {
namespace {
constexpr double kPi = std::numbers::pi;

// One turn is enough: y arrives between -3*pi/2 and pi/2, and z within two pi of zero.
double wrapOnce(double a) noexcept {
  if (a > kPi) return a - 2.0 * kPi;
  if (a < -kPi) return a + 2.0 * kPi;
  return a;
}
}  // namespace

// Inverts ToRotation for the rotations that function can produce. For y = z = 0 it builds r(2,2) =
// -1 and r(0,1) = -1; here atan2(1, 0) - pi/2 gives y = 0, and z0 = pi less pi gives z = 0.
KDL::Vector RotationalInterpolation_EulerZyz::ToVector(const KDL::Rotation& r) noexcept {
  double alpha = 0.0, beta = 0.0, gamma = 0.0;
  r.GetEulerZYZ(alpha, beta, gamma);
  const double x = alpha;
  double y = std::atan2(-r(2, 2), r(1, 2)) - kPi / 2.0;
  const double z0 = std::atan2(r(0, 0), r(0, 1));
  double z = 0.0;
  // Adding or subtracting pi names the same angle, and wrapOnce makes the results agree except
  // where z0 is zero to rounding; there the sign decides between pi and -pi.
  if (std::fabs(z0) < 1e-6) {
    z = z0 + (alpha < 0.0 ? kPi : -kPi);
  } else {
    z = z0 + (std::signbit(gamma * alpha) ? kPi : -kPi);
  }
  y = wrapOnce(y);
  z = wrapOnce(z);
  return KDL::Vector(x, y, z);
}

KDL::Rotation RotationalInterpolation_EulerZyz::ToRotation(const KDL::Vector& v) noexcept {
  return KDL::Rotation::RotZ(-kPi / 2.0) * KDL::Rotation::RotX(kPi / 2.0) * KDL::Rotation::RotZ(v.y()) *
         KDL::Rotation::RotX(kPi / 2.0) * KDL::Rotation::RotZ(v.z());
}

// Folds the third angle into the first: (0.5, 1.0, 0.2) becomes (0.3, 1.0, 0).
KDL::Rotation RotationalInterpolation_EulerZyz::Regulate(const KDL::Rotation& r) noexcept {
  double alpha = 0.0, beta = 0.0, gamma = 0.0;
  r.GetEulerZYZ(alpha, beta, gamma);
  return KDL::Rotation::EulerZYZ(alpha - gamma, beta, 0.0);
}

void RotationalInterpolation_EulerZyz::SetStartEnd(KDL::Rotation start, KDL::Rotation end) {
  start_ = start;
  end_ = end;
  // The vectors are not updated for equal ends, so Pos must test equal_ends_ before reading them.
  // The zero angle leaves the path length to the translation.
  if (KDL::Equal(start, end, 0.001)) {
    angle_ = 0.0;
    equal_ends_ = true;
    return;
  }
  v_start_ = ToVector(start);
  v_end_ = ToVector(end);
  const double dy = v_end_.y() - v_start_.y();
  const double dz = v_end_.z() - v_start_.z();
  // Distance in the (y, z) plane: changes of 0.3 and 0.4 give 0.5, and Pos(0.25) is then halfway.
  // x is left out because ToRotation ignores it.
  angle_ = std::sqrt(dy * dy + dz * dz);
  equal_ends_ = false;
}

KDL::Rotation RotationalInterpolation_EulerZyz::Pos(double theta) const {
  // Distinct rotations whose (y, z) coincide have no angle to divide by: hold the start.
  if (equal_ends_) return end_;
  if (!(angle_ > 0.0)) return start_;
  return ToRotation(v_start_ + (v_end_ - v_start_) * (theta / angle_));
}

KDL::Vector RotationalInterpolation_EulerZyz::Vel(double, double) const { return KDL::Vector::Zero(); }
KDL::Vector RotationalInterpolation_EulerZyz::Acc(double, double, double) const { return KDL::Vector::Zero(); }
void RotationalInterpolation_EulerZyz::Write(std::ostream& os) const { os << "RotationalInterpolation_EulerZyz"; }
KDL::RotationalInterpolation* RotationalInterpolation_EulerZyz::Clone() const { return new RotationalInterpolation_EulerZyz(); }

// A type other than kRotInterpEulerZyz falls back to the single-axis interpolation; Regulate below
// likewise returns such rotations unchanged.
std::unique_ptr<KDL::RotationalInterpolation> CreateRotationalInterpolation(int type) {
  if (type == kRotInterpEulerZyz) return std::make_unique<RotationalInterpolation_EulerZyz>();
  return std::make_unique<KDL::RotationalInterpolation_SingleAxis>();
}

Rotation3 RotationHandler::Regulate(const Rotation3& rotation, int type) noexcept {
  if (type != kRotInterpEulerZyz) return rotation;
  return detail::fromKdl(RotationalInterpolation_EulerZyz::Regulate(detail::toKdl(rotation)));
}

}  // namespace orvik
