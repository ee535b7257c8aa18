#pragma once
// The dynamics of one robot model behind one object: holds gravity (base frame, m/s^2, initially
// (0, 0, -9.81)) and forwards to inverse dynamics, the equation-of-motion terms, friction, the two TCP
// force estimators and the payload identification, each on the model's chain.
//
// Thread: one at a time (the model's owner). The per-cycle operations allocate nothing.
#include <kdl/chain.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/jntspaceinertiamatrix.hpp>
#include <kdl/solveri.hpp>

#include <vector>

#include "dyn/inverse_dynamic.hpp"
#include "dyn/tcp_force_estimator.hpp"
#include "dyn/tool_dynamic_calibration.hpp"

namespace orvik {

class DynamicSolver : public KDL::SolverI {
 public:
  explicit DynamicSolver(const KDL::Chain& chain);
  ~DynamicSolver() override;
  void updateInternalDataStructures() override {}

  void setGravity(const KDL::Vector& gravity) noexcept { gravity_ = gravity; }
  const KDL::Vector& gravity() const noexcept { return gravity_; }

  // Every int result is 0 or the callee's negative code (-4 size mismatch).
  int computeInverseDynamic(const KDL::JntArray& q, const KDL::JntArray& qdot, const KDL::JntArray& qdotdot,
                            KDL::JntArray& torque);
  int computeCoeffM(const KDL::JntArray& q, KDL::JntSpaceInertiaMatrix& m);
  int computeCoeffC(const KDL::JntArray& q, const KDL::JntArray& qdot, KDL::JntArray& torque);
  int computeCoeffG(const KDL::JntArray& q, KDL::JntArray& torque);
  int updateTCPForceDirectEstimation(const KDL::JntArray& q, const KDL::JntArray& qdot, const KDL::JntArray& qdotdot,
                                     const KDL::JntArray& torque, KDL::Wrench& out);
  int updateTCPForceMomentumObserverEstimation(double dt, const KDL::JntArray& q, const KDL::JntArray& qdot,
                                               const KDL::JntArray& torque, KDL::Wrench& out);
  void initTCPForceMomentumObserverEstimation(const KDL::JntArray& q, const KDL::JntArray& qdot);
  void enableFriction() noexcept { friction_.enable(); }
  void disableFrition() noexcept { friction_.disable(); }
  void computeFriction(const KDL::JntArray& qdot, KDL::JntArray& torque) const {
    friction_.calculateFriction(qdot, torque);
  }
  int estimatePayload(const std::vector<ToolDynamicCalibration::SampleData>& samples,
                      ToolDynamicCalibration::Result& result) const;

  const TCPForceMomentumObserverEstimator& momentumObserver() const noexcept { return observer_; }

 private:
  const KDL::Chain& chain_;
  InverseDynamic id_;
  InverseDynamicEquationCoeff coeff_;
  TCPForceDirectEstimator direct_;
  TCPForceMomentumObserverEstimator observer_;
  ToolDynamicCalibration payload_;
  FrictionCompensator friction_;
  KDL::Vector gravity_{0.0, 0.0, -9.81};
};

}  // namespace orvik
