/*
 * Turns joint states into drive torques through the model's dynamic solver, and builds these
 * torque controllers together with an admittance controller on one shared model. A torque update()
 * checks the array sizes first, lets the solver fill the dynamics terms and then adds friction.
 * The computed torque path collects its terms in members and writes the output once all of them
 * have succeeded.
 */
#include "dyn/controllers.hpp"

#include "dyn/cartesian_admittance_controller.hpp"
#include "dyn/dynamic_solver.hpp"

namespace orvik {

ControllerInterface::~ControllerInterface() = default;

void TorqueControllerInterface::Input::resize(unsigned n) {
  for (KDL::JntArray* a : {&q, &qdot, &qdotdot, &unused, &qDesired, &qdotDesired, &qdotdotDesired}) a->resize(n);
}
void TorqueControllerInterface::Output::resize(unsigned n) {
  torque.resize(n);
  inertia.resize(n);
}
void PositionControllerInterface::Input::resize(unsigned n) {
  for (KDL::JntArray* a : {&q, &qdot, &qdotdot, &unused, &qDesired, &qdotDesired, &qdotdotDesired}) a->resize(n);
}
void PositionControllerInterface::Output::resize(unsigned n) { offset.resize(n); }

// The move leaves m empty, so the sizes are read through the base member model, which is already
// set at this point.
GravityCompensationController::GravityCompensationController(std::shared_ptr<RobotModelInterface> m, double cycle_time)
    : TorqueControllerInterface(std::move(m), cycle_time),
      friction_(model->chain().getNrOfJoints()),
      zero_(model->chain().getNrOfJoints()) {}

int GravityCompensationController::update(const Input& in, Output& out) {
  const unsigned nj = model->chain().getNrOfJoints();
  if (zero_.rows() != nj) zero_.resize(nj);
  KDL::SetToZero(zero_);
  if (in.q.rows() != nj || in.qdot.rows() != nj || out.torque.rows() != nj) return -2;
  DynamicSolver& dyn = model->dynamic_solver();
  // With zero velocity and acceleration, gravity is the only load left. A failing solver does not
  // touch torque, so there is nothing to restore.
  if (dyn.computeInverseDynamic(in.q, zero_, zero_, out.torque) < 0) return -4;
  dyn.computeFriction(in.qdot, friction_);
  out.torque.data += friction_.data;
  return 0;
}

ComputedTorqueController::ComputedTorqueController(std::shared_ptr<RobotModelInterface> m, double cycle_time)
    : TorqueControllerInterface(std::move(m), cycle_time) {
  const unsigned nj = model->chain().getNrOfJoints();
  friction_.resize(nj);
  Kp.resize(nj);
  Kd.resize(nj);
  u.resize(nj);
  M.resize(nj);
  C.resize(nj);
  G.resize(nj);
}

ComputedTorqueController::ComputedTorqueController(std::shared_ptr<RobotModelInterface> m, double cycle_time,
                                                   const KDL::JntArray& kp, const KDL::JntArray& kd)
    : ComputedTorqueController(std::move(m), cycle_time) {
  Kp = kp;
  Kd = kd;
}

// Sizes are not compared here: gains of a wrong length make update() return -2 until matching ones
// are set.
void ComputedTorqueController::setParam(const KDL::JntArray& kp, const KDL::JntArray& kd) {
  Kp = kp;
  Kd = kd;
}

int ComputedTorqueController::update(const Input& in, Output& out) {
  const unsigned nj = model->chain().getNrOfJoints();
  if (in.q.rows() != nj || in.qdot.rows() != nj || in.qdotdot.rows() != nj || in.qDesired.rows() != nj ||
      in.qdotDesired.rows() != nj || in.qdotdotDesired.rows() != nj || out.torque.rows() != nj ||
      out.inertia.rows() != nj || M.rows() != nj || Kp.rows() != nj || Kd.rows() != nj) {
    return -2;
  }
  DynamicSolver& dyn = model->dynamic_solver();
  if (dyn.computeCoeffM(in.q, M) < 0 || dyn.computeCoeffC(in.q, in.qdot, C) < 0 || dyn.computeCoeffG(in.q, G) < 0) {
    return -4;
  }
  for (unsigned i = 0; i < nj; ++i) {
    out.inertia(i) = M(i, i);
    // With qdotdotDesired 0, Kd 20, a velocity error of 0.05, Kp 100 and a position error of 0.1,
    // u is 0 + 1 + 10 = 11.
    u(i) = in.qdotdotDesired(i) + Kd(i) * (in.qdotDesired(i) - in.qdot(i)) + Kp(i) * (in.qDesired(i) - in.q(i));
  }
  dyn.computeFriction(in.qdot, friction_);
  out.torque.data.noalias() = M.data * u.data;
  out.torque.data += C.data + G.data + friction_.data;
  return 0;
}

// model is copied into each controller, not moved, because three initialisers read it.
Controllers::Controllers(std::shared_ptr<RobotModelInterface> model, double cycle_time)
    : gravity_(std::make_unique<GravityCompensationController>(model, cycle_time)),
      computed_(std::make_unique<ComputedTorqueController>(model, cycle_time)),
      admittance_(std::make_unique<CartesianAdmittanceController>(model, cycle_time)) {}

// Defined here because the header only forward-declares CartesianAdmittanceController, and
// unique_ptr needs the complete type to delete it.
Controllers::~Controllers() = default;

}  // namespace orvik
