#pragma once
// Base of the three kinematic solvers a robot model owns: forward kinematics, inverse kinematics by
// closed form (or Newton-Raphson), velocity inverse kinematics, Jacobian, manipulability and the
// singularity flags. Every solver refers to the model's chain and reads its current state at each call,
// so a new TCP frame takes effect at once.
//
// The closed forms solve for geometric joint angles; a link's theta adds to its joint value, so each
// revolute joint's value is the geometric angle less its link's theta. No closed-form result leaves a
// solver unless the forward pose of the returned joints meets the target (kReachPosition,
// kReachRotation): a candidate that misses it counts as no candidate.
//
// Thread: one thread at a time (the solvers keep scratch state). After construction the per-cycle calls
// (computeFKPose, computeIKPose, computeIKVel, computeJacobian, computeManipulationMeasure,
// ComputeSingularityType) allocate nothing.
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/chainiksolverpos_nr.hpp>
#include <kdl/chainiksolvervel_pinv.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>

#include <Eigen/Core>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace orvik {

class KinematicSolver {
 public:
  enum IkMethod : int { kAnalytical = 0, kNewtonRaphson = 1 };

  explicit KinematicSolver(const KDL::Chain& chain, bool with_lma = true);
  virtual ~KinematicSolver();
  KinematicSolver(const KinematicSolver&) = delete;
  KinematicSolver& operator=(const KinematicSolver&) = delete;

  // Pose after the first `segment` segments; -1 means the whole chain (the TCP pose in the base frame).
  virtual bool computeFKPose(const KDL::JntArray& q, KDL::Frame& out, int segment = -1);
  // Dispatches by the IK method (always the closed form). `out` is written only on success.
  bool computeIKPose(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out);
  // Every closed-form solution, each joint in [-pi, pi].
  virtual bool computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) = 0;
  // The closed-form solution nearest the seed, in the seed's own turns. `out` is written only on success.
  virtual bool computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target,
                                       KDL::JntArray& out) = 0;
  virtual bool computeIKPoseLMA(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out);
  virtual bool computeIKPoseNR(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out);
  // Pseudo-inverse of the Jacobian; a solution through a singular pseudo-inverse counts as success.
  bool computeIKVel(const KDL::JntArray& q, const KDL::Twist& v, KDL::JntArray& qdot);
  // Bit k = flag k; the base has none.
  virtual int ComputeSingularityType(const KDL::JntArray& q);

  bool computeJacobian(const KDL::JntArray& q, KDL::Jacobian& jac);
  // Product of the Jacobian's singular values (|det J| for six joints); never negative.
  double computeManipulationMeasure(const KDL::JntArray& q);

  // Largest distance, m, and rotation, rad, between a closed-form result's forward pose and its target.
  static constexpr double kReachPosition = 1e-6;
  static constexpr double kReachRotation = 1e-6;

  int ikMethod() const noexcept { return ik_method_; }
  const KDL::Chain& chain() const noexcept { return chain_; }

 protected:
  // The last segment's tip frame when its joint is fixed, else the identity.
  KDL::Frame getTCPFrame() const;
  // Index of the first segment with a non-fixed joint (the chain's segment count when there is none).
  unsigned firstJointSegment() const;
  // Wraps each seed joint into [-pi, pi] (scratch) and counts the whole turns removed. False when a seed
  // value is not finite.
  bool wrapSeed(const KDL::JntArray& seed, unsigned n, std::array<double, 8>& turns);
  // True when the TCP pose of `q` lies within kReachPosition and kReachRotation of `target`.
  bool reaches(const KDL::JntArray& q, const KDL::Frame& target);

  static constexpr double kNearZero = 1e-5;
  static constexpr double kZeroSnap = 1e-6;
  static constexpr double kRangeTolerance = 1.00000001;
  static constexpr double kSingularAngle = 0.05;
  static constexpr double kSingularRadius = 0.2;

  int ik_method_ = kAnalytical;
  const KDL::Chain& chain_;
  KDL::ChainIkSolverVel_pinv vel_solver_;
  KDL::ChainJntToJacSolver jac_solver_;
  KDL::ChainFkSolverPos_recursive fk_solver_;
  std::unique_ptr<KDL::ChainIkSolverPos_LMA> lma_solver_;  // null for the five-axis arm
  KDL::ChainIkSolverPos_NR nr_solver_;
  std::vector<double> params_;  // length parameters, capacity reserved once
  KDL::JntArray seed_;          // wrapped seed scratch
  KDL::JntArray candidate_;     // a closed-form result under check
  // The theta of each joint's link, in joint order (0 for a prismatic joint), read at construction: after
  // that only the chain's tool segment changes. False when the chain has more joints than it holds.
  std::array<double, 8> offsets_{};
  bool has_offsets_ = false;

 private:
  // Manipulability scratch, sized at construction. The decomposition takes a dynamic matrix: the Jacobian is
  // copied into jac_matrix_ rather than converted into a new temporary at every call.
  KDL::Jacobian jac_;
  Eigen::MatrixXd jac_matrix_, u_, v_;
  Eigen::VectorXd s_, tmp_;
};

// Reduces an angle into [-pi, pi] for any finite input (NaN stays NaN). Angles within one turn of the
// range take one step; others an exact reduction (remainder), which ends for every input.
inline double wrapToPi(double angle) noexcept {
  constexpr double kPi = std::numbers::pi, kTwoPi = 2.0 * std::numbers::pi;
  if (angle >= -kPi && angle <= kPi) return angle;
  const double once = angle > 0 ? angle - kTwoPi : angle + kTwoPi;
  if (once >= -kPi && once <= kPi) return once;
  return std::remainder(angle, kTwoPi);
}

}  // namespace orvik
