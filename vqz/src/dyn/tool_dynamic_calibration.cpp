/*
 * Estimates a payload by turning each recorded sample into one row of a linear system and solving
 * the stacked rows with a singular value decomposition. For each sample, compute first runs the
 * inverse dynamics, then createOneRowKMatrix reads the velocities, accelerations and transforms
 * which that run left in the InverseDynamic object, so the run has to come before the row. The row
 * is built from the wrench at the last segment, carried back to the moving joint and projected on
 * its axis. Wrenches are ordered force first, torque second throughout.
 */
#include "dyn/tool_dynamic_calibration.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

#include "dyn/inverse_dynamic.hpp"
#include "util/eigen_svd.hpp"

namespace orvik {

namespace {
Eigen::Vector3d eig(const KDL::Vector& v) { return {v.x(), v.y(), v.z()}; }
}  // namespace

Eigen::Matrix3d ToolDynamicCalibration::createSkewMatrix(const Eigen::Vector3d& w) {
  Eigen::Matrix3d m;
  // The comma initializer fills row by row, so m * u equals w x u: w = (0, 0, 1) sends the x axis
  // to the y axis.
  m << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
  return m;
}

Eigen::Matrix3d ToolDynamicCalibration::createSkewMatrix(const KDL::Vector& w) { return createSkewMatrix(eig(w)); }

Eigen::Matrix<double, 6, 4> ToolDynamicCalibration::createAMatrix(const InverseDynamic& id, unsigned j) {
  const KDL::Twist& vel = id.getV()[j];
  const KDL::Twist& acc = id.getA()[j];
  const Eigen::Vector3d w = eig(vel.rot), v = eig(vel.vel), wd = eig(acc.rot), a = eig(acc.vel);
  const Eigen::Vector3d wxv = w.cross(v);
  // The cross product turns the twist's linear acceleration into that of the point itself. With w
  // = (0, 0, 1) and v = (1, 0, 0) it adds (0, 1, 0).
  const Eigen::Vector3d ac = wxv + a;
  const Eigen::Matrix3d sw = createSkewMatrix(w);
  Eigen::Matrix<double, 6, 4> A;
  A.block<3, 1>(0, 0) = ac;
  // Tangential plus centripetal part of the force per unit of m*c. For w = (0, 0, 2), sw * sw is
  // diag(-4, -4, 0), which points back towards the axis.
  A.block<3, 3>(0, 1) = createSkewMatrix(wd) + sw * sw;
  A.block<3, 1>(3, 0).setZero();
  // The torque is (m*c) x ac, written as -skew(ac) * (m*c) so that the unknown stands on the
  // right. The mass column above is zero because a mass at the frame origin has no moment about
  // it.
  A.block<3, 3>(3, 1) = -createSkewMatrix(a) - createSkewMatrix(wxv);
  return A;
}

Eigen::Matrix<double, 6, 6> ToolDynamicCalibration::createXMatrix(const InverseDynamic& id, unsigned i, unsigned j) {
  KDL::Frame T = KDL::Frame::Identity();
  // Starts at i + 1 because the result is expressed in segment i's own tip frame: i = 2, j = 4
  // gives X[3] * X[4], and i == j leaves the identity.
  for (unsigned k = i + 1; k <= j; ++k) T = T * id.getX()[k];
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R(r, c) = T.M(r, c);
  }
  Eigen::Matrix<double, 6, 6> X;
  X.block<3, 3>(0, 0) = R;
  X.block<3, 3>(0, 3).setZero();
  // Moving a force to another origin adds the moment p x (R f) to the rotated torque.
  X.block<3, 3>(3, 0) = createSkewMatrix(T.p) * R;
  X.block<3, 3>(3, 3) = R;
  return X;
}

Eigen::Matrix<double, 1, 4> ToolDynamicCalibration::createOneRowKMatrix(const InverseDynamic& id, unsigned i,
                                                                        unsigned j) {
  const Eigen::Matrix<double, 6, 4> P = createXMatrix(id, i, j) * createAMatrix(id, j);
  const KDL::Twist& st = id.getS()[i];
  // Linear part first, to match the force-first rows of P; the dot product of axis and wrench is
  // then the joint's torque.
  const double s[6] = {st.vel.x(), st.vel.y(), st.vel.z(), st.rot.x(), st.rot.y(), st.rot.z()};
  Eigen::Matrix<double, 1, 4> row = Eigen::Matrix<double, 1, 4>::Zero();
  for (int k = 0; k < 6; ++k) {
    if (std::fabs(s[k]) > 1e-10) row += s[k] * P.row(k);
  }
  return row;
}

int ToolDynamicCalibration::compute(const KDL::Vector& gravity, const std::vector<SampleData>& samples,
                                    Result& result) const {
  InverseDynamic id(chain_);
  const unsigned nj = chain_.getNrOfJoints();
  const unsigned last = chain_.getNrOfSegments() - 1;
  if (samples.size() <= 4) return -4;
  const Eigen::Index n = static_cast<Eigen::Index>(samples.size());
  Eigen::MatrixXd A(n, 4);
  Eigen::VectorXd b(n);
  KDL::JntArray work(nj);
  for (Eigen::Index s = 0; s < n; ++s) {
    const SampleData& sample = samples[s];
    if (id.compute(gravity, sample.state.q, sample.state.qdot, sample.state.qdotdot, nullptr, work) < 0) return -2;
    // The cast turns -1 into a huge unsigned number, so one comparison rejects negative and too
    // large indices.
    if (static_cast<unsigned>(sample.index) >= nj) return -3;
    unsigned seg = 0, count = 0;
    // Translates the joint number into a segment number, since fixed segments carry no joint. With
    // segments fixed, moving, fixed, moving, index 1 stops at segment 3.
    for (; seg < chain_.getNrOfSegments(); ++seg) {
      if (chain_.getSegment(seg).getJoint().getType() == KDL::Joint::Fixed) continue;
      if (count++ == static_cast<unsigned>(sample.index)) break;
    }
    if (sample.torque.rows() <= static_cast<unsigned>(sample.index)) return -3;
    A.row(s) = createOneRowKMatrix(id, seg, last);
    b(s) = sample.torque(sample.index);
  }
  const Eigen::Vector4d x = A.bdcSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
  if (!(x(0) >= 0.001)) {  // also a NaN mass
    result.mass = 0;
    result.com = KDL::Vector::Zero();
  } else {
    result.mass = x(0);
    // The solution holds m*c, so dividing by the mass yields c: x = (2, 0.2, 0, 0.1) gives (0.1,
    // 0, 0.05).
    result.com = KDL::Vector(x(1) / x(0), x(2) / x(0), x(3) / x(0));
  }
  result.inertia = KDL::RotationalInertia::Zero();
  // Four unknowns need rank 4. Samples that repeat the same state add equal rows and do not raise
  // the rank.
  return Eigen::FullPivLU<Eigen::MatrixXd>(A).rank() > 3 ? 0 : -5;
}

int ToolDynamicCalibration::computeWithForceTorqueSensor(const KDL::Vector& gravity,
                                                         const std::vector<KDL::JntArrayAcc>& states,
                                                         const std::vector<KDL::Wrench>& wrenches,
                                                         const KDL::Frame& sensor_frame, const KDL::Wrench& offset,
                                                         Result&) const {
  // States and wrenches are paired by index, so equal counts keep wrenches[i] in range below.
  if (states.size() != wrenches.size()) return -6;
  InverseDynamic id(chain_);
  KDL::JntArray work(chain_.getNrOfJoints());
  const unsigned last = chain_.getNrOfSegments() - 1;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const KDL::Wrench measured = sensor_frame * (wrenches[i] - offset);
    (void)measured;
    if (id.compute(gravity, states[i].q, states[i].qdot, states[i].qdotdot, nullptr, work) < 0) return -2;
    (void)createAMatrix(id, last);
  }
  return 0;
}

}  // namespace orvik
