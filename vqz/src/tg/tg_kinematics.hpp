#pragma once
// The robot model's kinematics in the planner's plain types, with scratch sized once so that the
// control cycle allocates nothing. One instance per owner; all calls on the owner's thread.
#include <memory>

#include "vqz/traj/robot_kinematics.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

class RobotModelInterface;

class TgKinematics final : public ForwardKinematics {
 public:
  explicit TgKinematics(std::shared_ptr<RobotModelInterface> model);
  ~TgKinematics() override;
  TgKinematics(const TgKinematics&) = delete;
  TgKinematics& operator=(const TgKinematics&) = delete;

  std::size_t dof() const noexcept;
  /// Tool-centre-point pose of q over the whole chain.
  bool computeFKPose(const JointArray& q, Frame& out) const noexcept override;
  /// Solution of `target` near `seed`; `out` is written only on success.
  bool computeIKPose(const JointArray& seed, const Frame& target, JointArray& out) const noexcept;
  double computeManipulationMeasure(const JointArray& q) const noexcept;
  int computeSingularityType(const JointArray& q) const noexcept;

  /// KDL::addDelta(h, KDL::diff(s0, s, 1), 1): `h` moved by the displacement of s from s0.
  static Frame addDisplacement(const Frame& h, const Frame& s0, const Frame& s) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik
