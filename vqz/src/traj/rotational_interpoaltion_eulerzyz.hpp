#pragma once
// Two-angle orientation interpolation of the five-axis arm, whose flange orientation has two degrees
// of freedom: the rotation is RotZ(-pi/2) RotX(pi/2) RotZ(y) RotX(pi/2) RotZ(z) and (y, z) move linearly.
#include <kdl/rotational_interpolation.hpp>
#include <memory>

namespace orvik {

class RotationalInterpolation_EulerZyz final : public KDL::RotationalInterpolation {
 public:
  RotationalInterpolation_EulerZyz() = default;
  ~RotationalInterpolation_EulerZyz() override = default;

  void SetStartEnd(KDL::Rotation start, KDL::Rotation end) override;
  double Angle() override { return angle_; }
  KDL::Rotation Pos(double theta) const override;
  KDL::Vector Vel(double theta, double thetad) const override;
  KDL::Vector Acc(double theta, double thetad, double thetadd) const override;
  void Write(std::ostream& os) const override;
  /// A new default-constructed instance (start and end are not copied), as KDL's own interpolations do.
  KDL::RotationalInterpolation* Clone() const override;

  /// (x, y, z): x the first ZYZ angle (unused), y and z the two joint-like angles, each in [-pi, pi].
  static KDL::Vector ToVector(const KDL::Rotation& r) noexcept;
  static KDL::Rotation ToRotation(const KDL::Vector& v) noexcept;
  /// Folds the third ZYZ angle into the first: EulerZYZ(alpha - gamma, beta, 0).
  static KDL::Rotation Regulate(const KDL::Rotation& r) noexcept;

 private:
  KDL::Rotation start_ = KDL::Rotation::Identity();
  KDL::Rotation end_ = KDL::Rotation::Identity();
  KDL::Vector v_start_ = KDL::Vector::Zero();
  KDL::Vector v_end_ = KDL::Vector::Zero();
  bool equal_ends_ = false;
  double angle_ = 0.0;
};

/// Type 1: Euler ZYZ; any other value: KDL's single-axis interpolation.
std::unique_ptr<KDL::RotationalInterpolation> CreateRotationalInterpolation(int type);

}  // namespace orvik
