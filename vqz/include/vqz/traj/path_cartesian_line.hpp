/*
 * A straight Cartesian segment whose translation and rotation are both tied to one scalar s by
 * constant factors, so a caller moves both together by advancing s alone.
 */
#pragma once
#include <memory>

#include "vqz/traj/path_cartesian.hpp"

namespace orvik {

class PathCartesianLine final : public PathCartesian {
 public:
  /// Start still open (identity); complete with setPath.
  PathCartesianLine(const Frame& end, int type);
  PathCartesianLine(const Frame& start, const Frame& end, int type);
  // Defined out of line because KDL::RotationalInterpolation is only forward-declared here and
  // unique_ptr needs the complete type to delete it.
  ~PathCartesianLine() override;

  void setPath(const Frame& start, const Frame& end) noexcept;

  double getTotalS() const noexcept override { return total_s_; }
  double getTransLength() const noexcept override { return trans_factor_ * total_s_; }
  double getRotAngle() const noexcept override { return rot_factor_ * total_s_; }
  void getFrameByS(double s, Frame& out, Twist* vel, Twist* acc) const noexcept override;
  const Frame& getFrameStart() const noexcept override { return start_; }
  const Frame& getFrameEnd() const noexcept override { return end_; }
  int getLengthMeasure() const noexcept override { return measure_; }
  int getType() const noexcept override { return kPathLine; }

 private:
  Frame start_{};
  Frame end_{};
  Vector3 direction_{};
  std::unique_ptr<KDL::RotationalInterpolation> interp_;
  double total_s_ = 0.0;
  // Metres and radians per unit of s: a 0.5 m line turning 1 rad has total_s_ 0.5 and factors 1
  // and 2, so getRotAngle gives 2 * 0.5 = 1.
  double trans_factor_ = 1.0;
  double rot_factor_ = 1.0;
  int measure_ = kLengthEmpty;
  Twist vel_{};
  Twist acc_{};
};

}  // namespace orvik
