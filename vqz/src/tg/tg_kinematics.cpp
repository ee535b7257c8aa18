/*
 * Adapts the model's KDL solver to plain joint arrays and frames. Queries that take joints copy
 * them into one scratch array held by the instance, so calls on one instance must not overlap,
 * though they are const. Without a model, or when the solver throws, a query returns false or
 * zero.
 */
#include "tg/tg_kinematics.hpp"

#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <cmath>

#include "kin/kinematic_solver.hpp"
#include "model/robot_model.hpp"
#include "traj/kdl_bridge.hpp"

namespace orvik {

struct TgKinematics::Impl {
  std::shared_ptr<RobotModelInterface> model;
  std::size_t n = 0;
  KDL::JntArray a, b;
  KDL::Frame f;

  // A short `q` is padded with zeros and a long one cut: with n = 3, {0.1, 0.2} loads as 0.1, 0.2,
  // 0.0.
  void load(const JointArray& q) noexcept {
    for (std::size_t i = 0; i < n; ++i) a(static_cast<unsigned>(i)) = i < q.size() ? q[i] : 0.0;
  }
};

TgKinematics::TgKinematics(std::shared_ptr<RobotModelInterface> model) : impl_(std::make_unique<Impl>()) {
  impl_->model = std::move(model);
  impl_->n = impl_->model ? impl_->model->chain().getNrOfJoints() : 0;
  impl_->a.resize(static_cast<unsigned>(impl_->n));
  impl_->b.resize(static_cast<unsigned>(impl_->n));
}

TgKinematics::~TgKinematics() = default;

std::size_t TgKinematics::dof() const noexcept { return impl_->n; }

bool TgKinematics::computeFKPose(const JointArray& q, Frame& out) const noexcept {
  if (!impl_->model) return false;
  try {
    impl_->load(q);
    if (!impl_->model->kinematic_solver().computeFKPose(impl_->a, impl_->f, -1)) return false;
    out = detail::fromKdl(impl_->f);
    return true;
  } catch (...) {
    return false;
  }
}

bool TgKinematics::computeIKPose(const JointArray& seed, const Frame& target, JointArray& out) const noexcept {
  if (!impl_->model) return false;
  try {
    impl_->load(seed);
    if (!impl_->model->kinematic_solver().computeIKPose(impl_->a, detail::toKdl(target), impl_->b)) return false;
    out.resize(impl_->n);
    for (std::size_t i = 0; i < impl_->n; ++i) {
      const double v = impl_->b(static_cast<unsigned>(i));
      if (!std::isfinite(v)) return false;
      out[i] = v;
    }
    return true;
  } catch (...) {
    return false;
  }
}

double TgKinematics::computeManipulationMeasure(const JointArray& q) const noexcept {
  if (!impl_->model) return 0.0;
  try {
    impl_->load(q);
    return impl_->model->kinematic_solver().computeManipulationMeasure(impl_->a);
  } catch (...) {
    return 0.0;
  }
}

int TgKinematics::computeSingularityType(const JointArray& q) const noexcept {
  if (!impl_->model) return 0;
  try {
    impl_->load(q);
    // Only the low 16 bits are passed on: 0x10002 comes back as 2.
    return impl_->model->kinematic_solver().ComputeSingularityType(impl_->a) & 0xffff;
  } catch (...) {
    return 0;
  }
}

// Translation and rotation are carried over separately, in the frame the poses share: with x at
// 0.1 in `s0`, 0.3 in `s` and 1.0 in `h`, the result has x at 1.2, however `h` is turned.
Frame TgKinematics::addDisplacement(const Frame& h, const Frame& s0, const Frame& s) noexcept {
  const KDL::Twist t = KDL::diff(detail::toKdl(s0), detail::toKdl(s), 1.0);
  return detail::fromKdl(KDL::addDelta(detail::toKdl(h), t, 1.0));
}

}  // namespace orvik
