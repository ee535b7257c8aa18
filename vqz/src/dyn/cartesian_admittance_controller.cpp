/*
 * Lets a position-controlled arm yield to an external wrench by adding joint offsets to its
 * planned motion. config() sets the planned and commanded states to the same pose; each update()
 * then derives the planned velocity, turns the filtered wrench into an extra twist through a
 * mass-damper law, moves the commanded pose and solves inverse kinematics for it. commandState_
 * carries the commanded velocity from one cycle to the next, so update() has to be called once per
 * cycle time. deactivateReq() fades the extra twist out, while forceDeactivate() drops it at once.
 */
#include "dyn/cartesian_admittance_controller.hpp"

#include <cmath>
#include <numbers>

#include "kin/kinematic_solver.hpp"

namespace orvik {

// The joint count is read through the base's model member, because m has already been moved from
// at that point.
CartesianAdmittanceController::CartesianAdmittanceController(std::shared_ptr<RobotModelInterface> m, double cycle_time)
    : PositionControllerInterface(std::move(m), cycle_time), qCommand(model->chain().getNrOfJoints()) {}

// Resizing also empties the filter, which in mid-motion would make the averaged wrench jump.
void CartesianAdmittanceController::setParamExtForceFiler(std::uint64_t window) noexcept {
  if (!activeFlag.load()) wrenchFilter.setMaxSize(window);
}

// Rotation that turns unit vector a onto unit vector b, built from their cross product v and
// cosine c; inputs of another length do not give a rotation. For a = (1,0,0) and b = (0,1,0), v =
// (0,0,1), c = 0 and k = 1, a quarter turn about z. The special case below is needed because k
// grows without bound as c nears -1.
KDL::Rotation CartesianAdmittanceController::rotateAlign(const KDL::Vector& a, const KDL::Vector& b) {
  const KDL::Vector v = a * b;
  const double c = KDL::dot(a, b);
  if (1.0 + c < 1e-12) {
    // Opposite directions: half a turn about an axis perpendicular to a.
    KDL::Vector axis = a * KDL::Vector(1, 0, 0);
    // If a lies along x, its cross product with x vanishes and cannot serve as an axis, so y is
    // used.
    if (axis.Norm() < 1e-6) axis = a * KDL::Vector(0, 1, 0);
    axis.Normalize();
    return KDL::Rotation::Rot2(axis, std::numbers::pi);
  }
  const double k = 1.0 / (1.0 + c);
  return KDL::Rotation(c + k * v.x() * v.x(), k * v.x() * v.y() - v.z(), k * v.x() * v.z() + v.y(),
                       k * v.x() * v.y() + v.z(), c + k * v.y() * v.y(), k * v.y() * v.z() - v.x(),
                       k * v.x() * v.z() - v.y(), k * v.y() * v.z() + v.x(), c + k * v.z() * v.z());
}

// Keeps the z axis of r and turns x to the part of v perpendicular to it. With r the identity and
// v = (0.3, 0.4, 0.5), x becomes (0.6, 0.8, 0) and y (-0.8, 0.6, 0).
KDL::Rotation CartesianAdmittanceController::getMotionRotation(const KDL::Vector& v, const KDL::Rotation& r) {
  const KDL::Vector z = r.UnitZ();
  KDL::Vector x = v - KDL::dot(v, z) * z;
  // Motion along the frame's z axis leaves no direction in its xy plane: keep the frame's own x axis.
  if (x.Norm() < 1e-9) x = r.UnitX();
  x.Normalize();
  KDL::Vector y = KDL::Rotation::Rot(z, std::numbers::pi / 2) * x;
  y.Normalize();
  return KDL::Rotation(x, y, z);
}

CartesianAdmittanceController::CartesianStateSpace CartesianAdmittanceController::updateCartData(
    const KDL::Frame& pose, const CartesianStateSpace& previous) const {
  CartesianStateSpace s;
  s.pose = pose;
  s.velocity = KDL::diff(previous.pose, pose, cycleTime);
  s.acceleration = KDL::diff(previous.velocity, s.velocity, cycleTime);
  return s;
}

void CartesianAdmittanceController::config(const KDL::JntArray& q, const Config& cfg) {
  // While active, only the configuration is replaced; resetting the states in mid-motion would
  // make the commanded pose jump.
  if (!activeFlag.load()) {
    if (q.rows() == qCommand.rows()) qCommand = q;
    KDL::Frame pose;
    (void)model->kinematic_solver().computeFKPose(qCommand, pose);
    plannedState_ = CartesianStateSpace{};
    plannedState_.pose = pose;
    commandState_ = plannedState_;
    admittanceTwist_ = KDL::Twist::Zero();
    lastMotionTwist = KDL::Twist::Zero();
    motionArmed = cfg.frameType == 2;
    if (cfg.frameType != 2) activeFlag = true;
    wrenchFilter.clean();
    deactivateRequested = false;
  }
  configuration = cfg;
}

void CartesianAdmittanceController::deactivateReq() noexcept {
  if (!activeFlag.load() || deactivateRequested.load()) return;
  // Fills the whole window with the current twist, so the ramp starts from it. Each update then
  // pushes a zero: from 0.02, ten updates leave 0.016. A second request is ignored above, as it
  // would start the ramp again.
  for (std::uint64_t i = 0; i < twistFilter.getMaxSize(); ++i) twistFilter.push(admittanceTwist_);
  deactivateRequested = true;
}

void CartesianAdmittanceController::forceDeactivate() noexcept {
  activeFlag = false;
  motionArmed = false;
}

int CartesianAdmittanceController::checkSingularity(const KDL::JntArray& q) {
  const double m = model->kinematic_solver().computeManipulationMeasure(q);
  // A higher dexterity lets the arm closer to a singularity: 10 gives a threshold of 0.002 * (11 -
  // 10) = 0.002, and 1 gives 0.02.
  return m < manipulabilityScale * (dexterityBase - paramDexterity.get()) ? kNearSingularity : 0;
}

void CartesianAdmittanceController::limitTwist(const KDL::Twist& selection, const KDL::Twist& limit, KDL::Twist& t) {
  for (int i = 0; i < 6; ++i) {
    if (std::fabs(selection[i]) < 0.001) t[i] = 0.0;
    // The sign of a limit does not matter, and a limit of 0 holds the axis even if it is selected.
    const double l = std::fabs(limit[i]);
    t[i] = std::clamp(t[i], -l, l);
  }
}

int CartesianAdmittanceController::computeDataFromTwist(const KDL::JntArray& seed, const KDL::Frame& planned,
                                                        const KDL::Twist& v, KDL::Frame& command_pose,
                                                        KDL::JntArray& q_command) {
  const KDL::Frame f1 = KDL::addDelta(command_pose, v, cycleTime);
  KDL::Twist d = KDL::diff(planned, f1, 1.0);
  // The offset from the plan is clamped per axis: with the plan at x = 0.50, a target of 0.53 and
  // an upper limit of 0.02, the command is 0.52. command_pose changes only if inverse kinematics
  // succeeds.
  for (int i = 0; i < 6; ++i) d[i] = std::min(std::max(d[i], offsetLower[i]), offsetUpper[i]);
  const KDL::Frame f2 = KDL::addDelta(planned, d, 1.0);
  if (!model->kinematic_solver().computeIKPose(seed, f2, q_command)) return kNoIkSolution;
  command_pose = f2;
  return 0;
}

int CartesianAdmittanceController::update(const Input& in, Output& out) {
  const unsigned nj = model->chain().getNrOfJoints();
  if (in.qDesired.rows() != nj || in.q.rows() != nj || out.offset.rows() != nj) return kNoIkSolution;
  KinematicSolver& kin = model->kinematic_solver();

  KDL::Frame pp;
  (void)kin.computeFKPose(in.qDesired, pp);
  const CartesianStateSpace p = updateCartData(pp, plannedState_);
  // Keeps the last real motion, so the motion frame still has a direction when the plan pauses.
  if (p.velocity.vel.Norm() > motionThreshold) lastMotionTwist = p.velocity;
  if (checkSingularity(qCommand) != 0) return kNearSingularity;

  CartesianStateSpace c = commandState_;
  if (deactivateRequested.load()) {
    if (!activeFlag.load()) {
      KDL::SetToZero(out.offset);
      return kAtRest;
    }
    admittanceTwist_ = twistFilter.push(KDL::Twist::Zero());
  } else {
    KDL::Rotation task = KDL::Rotation::Identity();
    switch (configuration.frameType) {
      case 0: task = configuration.taskFrame.M; break;
      case 1: {
        KDL::Frame tc;
        (void)kin.computeFKPose(qCommand, tc);
        KDL::Vector d = configuration.taskFrame.p - tc.p;
        if (d.Norm() < minPointDistance) return kTooCloseToTaskPoint;
        d.Normalize();
        task = rotateAlign(d, configuration.taskFrame.M.UnitY());
        break;
      }
      case 2:
        if (motionArmed && lastMotionTwist.vel.Norm() > motionThreshold) {
          activeFlag = true;
          task = getMotionRotation(lastMotionTwist.vel, configuration.taskFrame.M);
        }
        break;
      default: break;
    }
    if (!activeFlag.load()) {
      KDL::SetToZero(out.offset);
      return kAtRest;
    }
    const KDL::Twist e = task * (commandState_.velocity - p.velocity);
    const KDL::Wrench w = task.Inverse(wrenchFilter.push(in.wrench));
    const double m = paramM.get(), b = paramB.get();
    const double force_band = paramZeroForceThreshold.get(), torque_band = paramZeroTorqueThreshold.get();
    KDL::Twist acc;
    for (int i = 0; i < 3; ++i) {
      double f = w.force[i] + configuration.wrenchOffset.force[i];
      // A dead band, not an offset: with a band of 10, a force of 9 counts as 0 and one of 12 as
      // the full 12. The negated test also turns NaN into 0.
      if (!(std::fabs(f) > force_band)) f = 0.0;
      acc.vel[i] = (f - b * e.vel[i]) / m;
      double t = w.torque[i] + configuration.wrenchOffset.torque[i];
      if (!(std::fabs(t) > torque_band)) t = 0.0;
      // Rotation uses a tenth of both mass and damping: with m = 10, a torque of 1 at rest gives
      // an acceleration of 1.
      acc.rot[i] = (t - 0.1 * b * e.rot[i]) * 10.0 / m;
    }
    KDL::Twist v_task = acc * cycleTime + e;
    limitTwist(configuration.selection, configuration.limit, v_task);
    admittanceTwist_ = task * v_task;
  }

  c.velocity = admittanceTwist_ + p.velocity;
  if (computeDataFromTwist(in.q, pp, c.velocity, c.pose, qCommand) != 0) {
    activeFlag = false;
    motionArmed = false;
    return kNoIkSolution;
  }
  plannedState_ = p;
  out.offset.data = qCommand.data - in.qDesired.data;
  // The velocity is taken from the clamped pose, not from c.velocity, so it does not build up
  // while the command is held at an offset limit.
  commandState_ = updateCartData(c.pose, commandState_);
  // Both parts must be slow before a ramp counts as finished. The offsets written above remain in
  // force, so 0 returned from here can come with non-zero offsets.
  if (admittanceTwist_.vel.Norm() < motionThreshold && admittanceTwist_.rot.Norm() < motionThreshold) {
    if (deactivateRequested.load()) {
      deactivateRequested = false;
      activeFlag = false;
      motionArmed = false;
    }
    return kAtRest;
  }
  return kMoving;
}

}  // namespace orvik
