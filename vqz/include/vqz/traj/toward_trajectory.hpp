#pragma once
// Toward moves: a joint target that may be replaced while the arm heads for it.
//
// TPOnlineTrajectoryJoint holds one time-optimal jerk-limited trajectory (vqz::otg) from the joint state
// reached to the current target. A new target re-plans from the state reached in the current cycle, so
// position, velocity and acceleration stay continuous across the switch.
//
// Units: rad (m for a linear joint), rad/s, rad/s^2, rad/s^3, seconds.
// Thread: owned and driven by the generator's thread. Nothing here allocates or throws after
// construction; planning and sampling are bounded.
#include <expected>
#include <optional>

#include "vqz/otg/otg.hpp"
#include "vqz/traj/trajectory.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

/// Positions, velocities and accelerations of the joints (one entry per joint in each).
struct JointArrayAcc {
  JointArray q, qdot, qdotdot;

  JointArrayAcc() noexcept = default;
  explicit JointArrayAcc(std::size_t n) noexcept : q(n), qdot(n), qdotdot(n) {}
  std::size_t size() const noexcept { return q.size(); }
  void resize(std::size_t n) noexcept {
    q.resize(n);
    qdot.resize(n);
    qdotdot.resize(n);
  }
};

/// Online group (toward moves).
class TPOnlineTrajectory : public Trajectory {
 public:
  /// Per-cycle state of an online move.
  struct State {
    double elapsed_time = 0.0;     ///< sum of the cycle times passed to updateState (s)
    double trajectory_time = 0.0;  ///< sum of cycle time x velocity scale since the last re-plan (s)
    double s = 0.0;                ///< path parameter: not used by online moves
    bool in_target = false;        ///< the planned duration has passed
    bool zero_vel = true;          ///< the velocity scale stands the move still in this cycle
  };

  GroupType getGroupType() const noexcept override { return GroupType::Online; }
  int getObjectType() const noexcept override { return kObjectDestination; }
  /// Duration of the trajectory planned last (s).
  virtual double getTotalTime() const noexcept = 0;
};

class TPOnlineTrajectoryJoint final : public TPOnlineTrajectory {
 public:
  struct JointState : State {
    JointArrayAcc q;  ///< joint state reached
  };

  /// Limits record: q = maximum velocity, qdot = maximum acceleration, qdotdot = maximum jerk, per joint.
  using Limits = JointArrayAcc;

  /// Plans from `start` to `target` at rest, and logs the planned duration ("traj a: ...").
  /// `cycle_time` is not used (the cycle time comes with each updateState).
  TPOnlineTrajectoryJoint(double cycle_time, const JointArrayAcc& start, const JointArray& target,
                          const Limits& limits) noexcept;
  /// Plans from `start` to the state `end`. The generator reaches targets at rest: an `end` with
  /// velocity or acceleration fails to plan (see planError()).
  TPOnlineTrajectoryJoint(double cycle_time, const JointArrayAcc& start, const JointArrayAcc& end,
                          const Limits& limits) noexcept;

  /// Stores new limits; they take effect at the next setEndState.
  void setLimit(const Limits& limits) noexcept;

  /// Re-plans from the joint state reached towards `end`; the trajectory time restarts at 0 and the
  /// state reached is kept, so the set-point continues without a jump. When the new plan fails (bad
  /// limits or target) the move keeps its previous target and plan and the error is returned (and
  /// kept in planError()).
  std::expected<void, vqz::otg::Error> setEndState(const JointArrayAcc& end) noexcept;

  /// Advances one cycle of `dt` seconds at `velocity_scale` (0 stands the move still) and samples the plan.
  const JointState& updateState(double dt, double velocity_scale) noexcept;

  const JointArray& getJntStartState() const noexcept { return start_.q; }
  const JointArrayAcc& getJntEndState() const noexcept { return end_; }
  const JointState& currentState() const noexcept { return state_; }
  /// Why the last plan failed, if it did. Until a plan succeeds the move holds its start state.
  std::optional<vqz::otg::Error> planError() const noexcept { return error_; }

  int getSpaceType() const noexcept override { return kSpaceJoint; }
  /// The start state equals the end state (each value within KDL's epsilon, 1e-6).
  bool isNullTrajectory() const noexcept override;
  bool isPathComplete() const noexcept override { return true; }
  /// The state reached equals the end state (each value within KDL's epsilon); `next` is ignored.
  /// Not merely the planned duration having passed.
  bool inTargetState(const Trajectory* next) const noexcept override;
  bool inZeroVelState() const noexcept override { return state_.zero_vel || inTargetState(nullptr); }
  double getTotalTime() const noexcept override { return plan_.duration(); }

 private:
  void init(const JointArrayAcc& start, const JointArrayAcc& end, const Limits& limits) noexcept;
  std::expected<void, vqz::otg::Error> plan(const JointArrayAcc& end) noexcept;
  void sample(double t) noexcept;

  JointArrayAcc start_, end_;
  JointState state_{};
  vqz::otg::Input input_{};
  vqz::otg::Trajectory plan_{};
  std::optional<vqz::otg::Error> error_;
};

}  // namespace orvik
