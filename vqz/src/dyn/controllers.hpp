#pragma once
// Controllers of the motion library: torque controllers (gravity compensation for hand guiding, computed
// torque for the set-points of a motion) and position controllers (the Cartesian admittance controller).
// All work on one robot model, shared, through its dynamic and kinematic solvers.
//
// Thread: one at a time (the controller thread that owns the handle). update() allocates nothing.
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/jntspaceinertiamatrix.hpp>

#include <memory>

#include "model/robot_model.hpp"

namespace orvik {

class ControllerInterface {
 public:
  ControllerInterface(std::shared_ptr<RobotModelInterface> model, double cycle_time)
      : model(std::move(model)), cycleTime(cycle_time) {}
  virtual ~ControllerInterface();

 protected:
  std::shared_ptr<RobotModelInterface> model;
  const double cycleTime;  // s
};

class TorqueControllerInterface : public ControllerInterface {
 public:
  struct Input {
    KDL::JntArray q, qdot, qdotdot;  // actual state
    KDL::JntArray unused;            // neither filled nor read
    KDL::JntArray qDesired, qdotDesired, qdotdotDesired;
    void resize(unsigned n);
  };
  struct Output {
    KDL::JntArray torque;   // N*m
    KDL::JntArray inertia;  // diagonal of the joint-space mass matrix, kg*m^2
    void resize(unsigned n);
  };
  using ControllerInterface::ControllerInterface;
  // 0 done; -2 an array without one entry per joint; -4 a dynamics computation failed. On failure the
  // outputs are unchanged.
  virtual int update(const Input& in, Output& out) = 0;
};

class PositionControllerInterface : public ControllerInterface {
 public:
  struct Input {
    KDL::JntArray q, qdot, qdotdot;
    KDL::JntArray unused;
    KDL::JntArray qDesired, qdotDesired, qdotdotDesired;
    KDL::Wrench wrench;  // measured TCP wrench, base frame
    void resize(unsigned n);
  };
  struct Output {
    KDL::JntArray offset;  // joint position offsets to add to the planned set-point
    void resize(unsigned n);
  };
  using ControllerInterface::ControllerInterface;
  virtual int update(const Input& in, Output& out) = 0;
};

// Gravity torques at the actual pose (plus friction, zero in the system); velocities play no part.
class GravityCompensationController final : public TorqueControllerInterface {
 public:
  GravityCompensationController(std::shared_ptr<RobotModelInterface> model, double cycle_time);
  int update(const Input& in, Output& out) override;

 private:
  KDL::JntArray friction_, zero_;
};

// Feed-forward M(q) u + C(q, qdot) qdot + G(q) with u = qdd_d + Kd (qd_d - qd) + Kp (q_d - q); also the
// mass-matrix diagonal. Gains default to zero.
class ComputedTorqueController final : public TorqueControllerInterface {
 public:
  ComputedTorqueController(std::shared_ptr<RobotModelInterface> model, double cycle_time);
  ComputedTorqueController(std::shared_ptr<RobotModelInterface> model, double cycle_time, const KDL::JntArray& kp,
                           const KDL::JntArray& kd);
  // Both with one entry per joint.
  void setParam(const KDL::JntArray& kp, const KDL::JntArray& kd);
  int update(const Input& in, Output& out) override;
  const KDL::JntArray& kp() const noexcept { return Kp; }
  const KDL::JntArray& kd() const noexcept { return Kd; }

 private:
  KDL::JntArray friction_, Kp, Kd, u;
  KDL::JntSpaceInertiaMatrix M;
  KDL::JntArray C, G;
};

class CartesianAdmittanceController;

// One controller of each class on one model and cycle time.
class Controllers {
 public:
  Controllers(std::shared_ptr<RobotModelInterface> model, double cycle_time);
  virtual ~Controllers();
  GravityCompensationController* getGravityCompensationController() noexcept { return gravity_.get(); }
  ComputedTorqueController* getComputedTorqueController() noexcept { return computed_.get(); }
  CartesianAdmittanceController* getCartesianAdmittanceController() noexcept { return admittance_.get(); }

 private:
  std::unique_ptr<GravityCompensationController> gravity_;
  std::unique_ptr<ComputedTorqueController> computed_;
  std::unique_ptr<CartesianAdmittanceController> admittance_;
};

}  // namespace orvik
