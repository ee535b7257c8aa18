/*
 * Evaluates straight moves by path length. setPath computes direction, length, factors and the
 * constant derivative once, so getFrameByS merely scales them. A path built from its end alone
 * gets its start and its interpolator's ends from setPath.
 */
#include "vqz/traj/path_cartesian_line.hpp"

#include <algorithm>

#include "kdl_bridge.hpp"
#include "rotational_interpoaltion_eulerzyz.hpp"

namespace orvik {

PathCartesianLine::PathCartesianLine(const Frame& end, int type) : end_(end), interp_(CreateRotationalInterpolation(type)) {}

PathCartesianLine::PathCartesianLine(const Frame& start, const Frame& end, int type) : interp_(CreateRotationalInterpolation(type)) {
  setPath(start, end);
}

PathCartesianLine::~PathCartesianLine() = default;

void PathCartesianLine::setPath(const Frame& start, const Frame& end) noexcept {
  start_ = start;
  end_ = end;
  const KDL::Frame ks = detail::toKdl(start);
  const KDL::Frame ke = detail::toKdl(end);
  KDL::Vector dir = ke.p - ks.p;
  const double trans = dir.Norm();
  // KDL turns a near-zero vector into the x axis here. For a pure rotation trans_factor is 0, so
  // that direction moves nothing.
  dir.Normalize();
  direction_ = detail::fromKdl(dir);
  interp_->SetStartEnd(ks.M, ke.M);
  const double rot = interp_->Angle();
  const LengthRule r = applyLengthRule(trans, rot);
  total_s_ = r.total_s;
  trans_factor_ = r.trans_factor;
  rot_factor_ = r.rot_factor;
  measure_ = r.measure;
  // A derivative by s, not by time: a move of 0.5 along x gives 1 along x. An empty path would
  // divide by zero.
  vel_ = total_s_ > 0.0 ? detail::fromKdl(KDL::diff(ks, ke, total_s_)) : Twist{};
  acc_ = Twist{};
}

void PathCartesianLine::getFrameByS(double s, Frame& out, Twist* vel, Twist* acc) const noexcept {
  // The negated test also sends NaN to the start. On an empty path a positive s falls to the next
  // branch and gives the end.
  if (!(s > 0.0)) {
    out.M = detail::snapRotation(interp_->Pos(0.0), start_.M);
    out.p = start_.p;
  } else if (s >= total_s_) {
    out.M = detail::snapRotation(interp_->Pos(rot_factor_ * total_s_), end_.M);
    out.p = end_.p;
  } else {
    const double ds = s * trans_factor_;
    out.M = detail::fromKdl(interp_->Pos(rot_factor_ * s));
    out.p = {start_.p.x + direction_.x * ds, start_.p.y + direction_.y * ds, start_.p.z + direction_.z * ds};
  }
  if (vel) *vel = vel_;
  if (acc) *acc = acc_;
}

}  // namespace orvik
