#pragma once
// Cartesian paths parametrised by one scalar s, and the orientation handling they share.
// Sampling (getFrameByS) is allocation-free and never throws.
#include <memory>

#include "vqz/traj/types.hpp"

namespace KDL {
class RotationalInterpolation;
}

namespace orvik {

/// How orientation is interpolated along a Cartesian path. Other values count as SingleAxis.
enum RotationalInterpolationType : int {
  kRotInterpSingleAxis = 0,  ///< rotation about one fixed axis
  kRotInterpEulerZyz = 1,    ///< two-angle Euler-ZYZ interpolation of the five-axis arm
};

/// What s measures along a path (getLengthMeasure).
inline constexpr int kLengthTranslation = 0;  ///< metres of translation
inline constexpr int kLengthRotation = 1;     ///< radians of rotation
inline constexpr int kLengthEmpty = 2;        ///< neither moves
/// Path shapes (getType).
inline constexpr int kPathLine = 0;
inline constexpr int kPathCircle = 1;

namespace RotationHandler {
/// Normalises a target orientation for the interpolation type (Euler ZYZ: folds the third angle into the first).
Rotation3 Regulate(const Rotation3& rotation, int type) noexcept;
}  // namespace RotationHandler

class PathCartesian {
 public:
  PathCartesian() = default;
  PathCartesian(const PathCartesian&) = delete;
  PathCartesian& operator=(const PathCartesian&) = delete;
  virtual ~PathCartesian();

  /// Length of the path in its own unit (see getLengthMeasure).
  virtual double getTotalS() const noexcept = 0;
  /// Translation distance (m).
  virtual double getTransLength() const noexcept = 0;
  /// Rotation angle (rad).
  virtual double getRotAngle() const noexcept = 0;
  /// Pose at s, clamped to [0, total S]; the twists (per unit of s) are optional.
  virtual void getFrameByS(double s, Frame& out, Twist* vel, Twist* acc) const noexcept = 0;
  virtual const Frame& getFrameStart() const noexcept = 0;
  virtual const Frame& getFrameEnd() const noexcept = 0;
  virtual int getLengthMeasure() const noexcept = 0;
  virtual int getType() const noexcept = 0;

 protected:
  struct LengthRule {
    double total_s = 0.0;
    double trans_factor = 1.0;
    double rot_factor = 1.0;
    int measure = kLengthEmpty;
  };
  /// Translation decides whenever it exceeds 10 um; pure reorientations are measured in radians.
  static LengthRule applyLengthRule(double trans, double rot) noexcept;
};

}  // namespace orvik
