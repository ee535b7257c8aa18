#pragma once
#include <memory>

#include "vqz/traj/path_cartesian.hpp"

namespace orvik {

/// An arc from the start frame about `centre` and `normal` by `angle`; orientation interpolated from
/// the start frame's rotation to the end frame's (the end frame's position is not used).
class PathCartesianCircle final : public PathCartesian {
 public:
  PathCartesianCircle(const Frame& start, const Frame& end, const Vector3& centre, const Vector3& normal, double angle, int type);
  ~PathCartesianCircle() override;

  double getTotalS() const noexcept override { return total_s_; }
  double getTransLength() const noexcept override { return radius_ * angle_; }
  double getRotAngle() const noexcept override { return rot_angle_; }
  void getFrameByS(double s, Frame& out, Twist* vel, Twist* acc) const noexcept override;
  const Frame& getFrameStart() const noexcept override { return start_; }
  const Frame& getFrameEnd() const noexcept override { return end_; }
  int getLengthMeasure() const noexcept override { return measure_; }
  int getType() const noexcept override { return kPathCircle; }

  double radius() const noexcept { return radius_; }
  /// Origin at the centre, x towards the start point, z along the normal.
  const Frame& getBaseCenter() const noexcept { return base_center_; }
  const Vector3& getNorm() const noexcept { return normal_; }
  double getAngle() const noexcept { return angle_; }
  /// How far the arc turns from its start (rad, in [0, 2 pi)) to the direction of `point` from its centre.
  double angleTo(const Vector3& point) const noexcept;
  /// The path parameter s where the arc has turned by `theta`.
  double sByAngle(double theta) const noexcept;

 private:
  Frame start_{};
  Frame end_{};
  std::unique_ptr<KDL::RotationalInterpolation> interp_;
  double total_s_ = 0.0;
  double trans_factor_ = 1.0;
  double rot_factor_ = 1.0;
  int measure_ = kLengthEmpty;
  Frame base_center_{};
  Vector3 normal_{};
  double radius_ = 0.0;
  double angle_ = 0.0;
  double rot_angle_ = 0.0;
};

/// Geometry of circles through points.
namespace CircleHelper {
/// Centre, unit normal, radius and swept angle of the arc from p1 through p2 to p3.
/// Returns 0, -1 when two points coincide (0.001 per component), -2 when they are collinear,
/// -3 when no consistent centre is found.
int createCircleByThreePoints(const Vector3& p1, const Vector3& p2, const Vector3& p3, Vector3& centre, Vector3& normal,
                              double& radius, double& angle) noexcept;
/// The point reached by turning `start` about the axis through `centre` along `normal` by `angle`.
void computeAnglePoint(const Vector3& start, const Vector3& centre, const Vector3& normal, double angle, Vector3& point) noexcept;
}  // namespace CircleHelper

}  // namespace orvik
