#pragma once
// The generator's record of where the last queued move ends, from which the next move is planned.
#include "vqz/traj/types.hpp"

namespace orvik {

struct LastTrajectoryPointData {
  JointArray q;    ///< rad
  JointArray qd;   ///< rad/s
  JointArray qdd;  ///< rad/s^2
  /// The end state is known in advance (false after a move that may end anywhere: an until move,
  /// a speed move, a singularity-robust line); the next move is then built without a start.
  bool determined = true;

  void resize(std::size_t n) noexcept {
    q.resize(n);
    qd.resize(n);
    qdd.resize(n);
  }
  /// Position `pos` at rest.
  void setJntPose(const JointArray& pos, bool is_determined) noexcept {
    q = pos;
    qd = JointArray(pos.size());
    qdd = JointArray(pos.size());
    determined = is_determined;
  }
  void setJnt(const JointArray& pos, const JointArray& vel, const JointArray& acc, bool is_determined) noexcept {
    q = pos;
    qd = vel;
    qdd = acc;
    determined = is_determined;
  }
};

}  // namespace orvik
