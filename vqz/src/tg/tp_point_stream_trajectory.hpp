/*
 * Holds the segments that play a stream of joint samples back by time. Two base classes carry what
 * the segments share: the clock with its start and length, the two end states, and the last state
 * computed. The three final classes add coefficients, which they expose twice, evaluated at one
 * time through eval and as plain numbers through polynomial. polynomial has the same six-term form
 * for all three and pads with zeros, so a reader of a segment does not need to know its kind.
 */
#pragma once
// Point-stream segments: each joins the previous sample's joint state to the next with a polynomial
// in time per joint (linear PT, cubic PVT, quintic PVAT). Time alone drives a segment.
#include <array>

#include "vqz/traj/trajectory.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

/// Positions, velocities and accelerations of every joint.
struct JntArrayAcc {
  // The sizing constructor and resize keep the three arrays at one length, so one joint index fits
  // them all. The members are public: code that resizes one of them alone breaks that rule.
  JointArray q, qdot, qdotdot;
  JntArrayAcc() = default;
  explicit JntArrayAcc(std::size_t n) : q(n), qdot(n), qdotdot(n) {}
  void resize(std::size_t n) noexcept {
    q.resize(n);
    qdot.resize(n);
    qdotdot.resize(n);
  }
};

class TPPiecewiseTrajectory : public Trajectory {
 public:
  struct PTState {
    double time = 0.0;  ///< since the segment's start
    bool in_target = false;
    bool zero_vel = true;
  };

  // The clock begins at start_time rather than at 0, and the length is the difference of the two
  // times: a segment from 2.0 to 2.5 gets current_time_ 2.0 and total_time_ 0.5. end_time must not
  // lie before start_time, or the length is negative.
  TPPiecewiseTrajectory(double start_time, double end_time) noexcept
      : current_time_(start_time), total_time_(end_time - start_time), start_time_(start_time) {}

  GroupType getGroupType() const noexcept override { return GroupType::Piecewise; }
  int getObjectType() const noexcept override { return kObjectDestination; }
  bool isNullTrajectory() const noexcept override { return false; }
  bool isPathComplete() const noexcept override { return true; }
  // The argument is ignored. The answer comes from the state the subclass holds, so it tells of
  // the last state computed; a fresh PTState reads as not in target and at zero velocity.
  bool inTargetState(const Trajectory*) const noexcept override { return getPTState().in_target; }
  bool inZeroVelState() const noexcept override { return getPTState().zero_vel; }
  virtual const PTState& getPTState() const noexcept = 0;

  // Hands out the clock itself. Writing through the reference moves the time but leaves the state
  // behind getPTState as it was.
  double& getCurrentTime() noexcept { return current_time_; }
  double getCurrentTime() const noexcept { return current_time_; }
  double getTotalTime() const noexcept { return total_time_; }
  // Returns the start time given at construction, not the time elapsed; the elapsed time is
  // PTState::time.
  double getTimeFromStart() const noexcept { return start_time_; }

 protected:
  static constexpr double kEndTolerance = 1e-8;
  static constexpr double kMinTimeStep = 1e-5;
  double current_time_;
  double total_time_;
  double start_time_;
};

class TPPiecewiseTrajectoryJoint : public TPPiecewiseTrajectory {
 public:
  // Derives from PTState so that getPTState can return state_ through its base, without a second
  // copy to keep in step.
  struct PTJState : PTState {
    JointArray q;
  };

  TPPiecewiseTrajectoryJoint(double start_time, double end_time, const JntArrayAcc& start, const JntArrayAcc& end) noexcept;

  int getSpaceType() const noexcept override { return kSpaceJoint; }
  const PTState& getPTState() const noexcept override { return state_; }
  /// Advances by dt seconds (below 1e-5 counts as 0) and returns the state.
  const PTJState& updateState(double dt) noexcept;
  /// Positions, velocities and accelerations at time t, clamped to the segment.
  JntArrayAcc getJntState(double t) const noexcept;
  const PTJState& currentState() const noexcept { return state_; }
  const JntArrayAcc& getJntStartState() const noexcept { return start_; }
  const JntArrayAcc& getJntEndState() const noexcept { return end_; }
  /// The position polynomial of joint j in the time since the segment's start, c[0] + c[1]·tau + ... + c[5]·tau^5.
  virtual std::array<double, 6> polynomial(std::size_t j) const noexcept = 0;

 protected:
  /// Polynomial of joint j at tau: position, velocity, acceleration.
  virtual void eval(std::size_t j, double tau, double& q, double& qd, double& qdd) const noexcept = 0;

  PTJState state_{};
  JntArrayAcc start_;
  JntArrayAcc end_;
};

class TPPiecewiseTrajectoryJointPT final : public TPPiecewiseTrajectoryJoint {
 public:
  // Two terms per joint, so the position is linear in time whatever the name says: a0 = 1 and a1 =
  // 0.5 give 2 at tau = 2.
  struct QuadraticPolynomialCoefficient {
    JointArray a0, a1;
  };
  TPPiecewiseTrajectoryJointPT(double start_time, double end_time, const JntArrayAcc& start, const JntArrayAcc& end) noexcept;
  const QuadraticPolynomialCoefficient& getCoeff() const noexcept { return c_; }
  std::array<double, 6> polynomial(std::size_t j) const noexcept override { return {c_.a0[j], c_.a1[j], 0, 0, 0, 0}; }

 private:
  void eval(std::size_t j, double tau, double& q, double& qd, double& qdd) const noexcept override;
  QuadraticPolynomialCoefficient c_;
};

class TPPiecewiseTrajectoryJointPVT final : public TPPiecewiseTrajectoryJoint {
 public:
  // Four terms per joint, as many as a position and a velocity at both ends can fix.
  struct CubicPolynomialCoefficient {
    JointArray a0, a1, a2, a3;
  };
  TPPiecewiseTrajectoryJointPVT(double start_time, double end_time, const JntArrayAcc& start, const JntArrayAcc& end) noexcept;
  const CubicPolynomialCoefficient& getCoeff() const noexcept { return c_; }
  std::array<double, 6> polynomial(std::size_t j) const noexcept override {
    return {c_.a0[j], c_.a1[j], c_.a2[j], c_.a3[j], 0, 0};
  }

 private:
  void eval(std::size_t j, double tau, double& q, double& qd, double& qdd) const noexcept override;
  CubicPolynomialCoefficient c_;
};

class TPPiecewiseTrajectoryJointPVAT final : public TPPiecewiseTrajectoryJoint {
 public:
  // Six terms per joint, as many as position, velocity and acceleration at both ends can fix.
  struct QuinticPolynomialCoefficient {
    JointArray a0, a1, a2, a3, a4, a5;
  };
  TPPiecewiseTrajectoryJointPVAT(double start_time, double end_time, const JntArrayAcc& start, const JntArrayAcc& end) noexcept;
  const QuinticPolynomialCoefficient& getCoeff() const noexcept { return c_; }
  std::array<double, 6> polynomial(std::size_t j) const noexcept override {
    return {c_.a0[j], c_.a1[j], c_.a2[j], c_.a3[j], c_.a4[j], c_.a5[j]};
  }

 private:
  void eval(std::size_t j, double tau, double& q, double& qd, double& qdd) const noexcept override;
  QuinticPolynomialCoefficient c_;
};

}  // namespace orvik
