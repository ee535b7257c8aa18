/*
 * Puts the dynamics solvers of one chain behind a single object and passes the stored gravity to
 * those that need it. The int operations that are not const also record their result in error, so
 * getError() reports the latest of them. For the momentum observer, call the init function before
 * the first update and then update once per control cycle.
 */
#include "dyn/dynamic_solver.hpp"

namespace orvik {

// The chain is held by reference, not copied, so it must outlive this object.
DynamicSolver::DynamicSolver(const KDL::Chain& chain)
    : chain_(chain), id_(chain), coeff_(chain), direct_(chain), observer_(chain), payload_(chain) {}

DynamicSolver::~DynamicSolver() = default;

int DynamicSolver::computeInverseDynamic(const KDL::JntArray& q, const KDL::JntArray& qdot,
                                         const KDL::JntArray& qdotdot, KDL::JntArray& torque) {
  return error = id_.compute(gravity_, q, qdot, qdotdot, nullptr, torque);
}

int DynamicSolver::computeCoeffM(const KDL::JntArray& q, KDL::JntSpaceInertiaMatrix& m) {
  return error = coeff_.computeM(q, m);
}

// Takes no gravity, because the velocity torques are computed in a gravity-free model.
int DynamicSolver::computeCoeffC(const KDL::JntArray& q, const KDL::JntArray& qdot, KDL::JntArray& torque) {
  return error = coeff_.computeC(q, qdot, torque);
}

int DynamicSolver::computeCoeffG(const KDL::JntArray& q, KDL::JntArray& torque) {
  return error = coeff_.computeG(gravity_, q, torque);
}

int DynamicSolver::updateTCPForceDirectEstimation(const KDL::JntArray& q, const KDL::JntArray& qdot,
                                                  const KDL::JntArray& qdotdot, const KDL::JntArray& torque,
                                                  KDL::Wrench& out) {
  return error = direct_.estimate(gravity_, torque, q, &qdot, &qdotdot, out);
}

int DynamicSolver::updateTCPForceMomentumObserverEstimation(double dt, const KDL::JntArray& q,
                                                            const KDL::JntArray& qdot, const KDL::JntArray& torque,
                                                            KDL::Wrench& out) {
  return error = observer_.estimate(dt, gravity_, torque, q, qdot, out);
}

void DynamicSolver::initTCPForceMomentumObserverEstimation(const KDL::JntArray& q, const KDL::JntArray& qdot) {
  observer_.init(gravity_, q, qdot);
}

// Being const, this cannot record its code in error; the return value is the only report of a
// failure.
int DynamicSolver::estimatePayload(const std::vector<ToolDynamicCalibration::SampleData>& samples,
                                   ToolDynamicCalibration::Result& result) const {
  return payload_.compute(gravity_, samples, result);
}

}  // namespace orvik
