/*
 * Plans a straight line as a chain of timed segments and then runs that chain cycle by cycle.
 * setPath samples the line, marks the badly conditioned samples, groups neighbours of one kind
 * into stretches and times a segment for each stretch. updateState advances one segment per call
 * and turns its output into joint positions. setPath has to succeed first, and it discards the
 * chain of an earlier call. Both phases solve inverse kinematics from the last position found, so
 * a solution follows on from the one before it.
 */
#include "tg/tp_singularity_robust_trajectory.hpp"

#include <algorithm>
#include <cmath>

#include "tg/tg_kinematics.hpp"
#include "vqz/traj/path_cartesian_line.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

namespace orvik {

TPSingularityRobustTrajectory::~TPSingularityRobustTrajectory() = default;

TPSingularityRobustTrajectoryLine::TPSingularityRobustTrajectoryLine(const Frame& end, const Param& param, int type)
    : TPSingularityRobustTrajectory(param), line_(std::make_unique<PathCartesianLine>(end, type)), type_(type) {}

TPSingularityRobustTrajectoryLine::TPSingularityRobustTrajectoryLine(const Frame& start, const Frame& end, const Param& param,
                                                                     int type)
    : TPSingularityRobustTrajectory(param), line_(std::make_unique<PathCartesianLine>(start, end, type)), type_(type) {}

// Defined here because the header only forward-declares PathCartesianLine, and unique_ptr needs
// the complete type to delete it.
TPSingularityRobustTrajectoryLine::~TPSingularityRobustTrajectoryLine() = default;

// A line whose start is still open does not count as null: its length means something only once
// the path is complete.
bool TPSingularityRobustTrajectoryLine::isNullTrajectory() const noexcept {
  return path_complete_ && line_->getLengthMeasure() == kLengthEmpty;
}

const PathCartesian& TPSingularityRobustTrajectoryLine::getPathCartesian() const noexcept { return *line_; }

std::vector<TPSingularityRobustTrajectory::TrajectoryData> TPSingularityRobustTrajectoryLine::computeTrajectoryData(
    const TgKinematics& kin, const JointArray& q0) const {
  const double total = line_->getTotalS();
  // Rounds the number of steps down, with at least one step: a length of 0.255 gives 25 steps and
  // 26 samples, and one below 0.02 gives just the two ends.
  const auto n = static_cast<std::size_t>(std::max(1.0, total / kSampleSpacing));
  std::vector<TrajectoryData> samples(n + 1);
  JointArray seed = q0;
  for (std::size_t i = 0; i <= n; ++i) {
    TrajectoryData& d = samples[i];
    // Gives q its size even when no solution follows; such a q holds no solved position and must
    // not be used as one.
    d.q = JointArray(q0.size());
    // The fraction is formed before the product, so the last sample falls exactly on the end of
    // the line: n / n is 1.
    line_->getFrameByS(static_cast<double>(i) / static_cast<double>(n) * total, d.frame, nullptr, nullptr);
    // The first sample takes the given joint position instead of solving for it, so the chain
    // starts in the arm's present configuration and not in another one with the same pose.
    if (i == 0) {
      d.q = q0;
      d.singular = kin.computeManipulationMeasure(q0) < kManipulabilityThreshold;
      continue;
    }
    JointArray sol;
    // The seed moves on only with a solution. After a gap the next sample is solved from the last
    // position that was found.
    if (kin.computeIKPose(seed, d.frame, sol)) {
      d.q = sol;
      seed = sol;
      // A solved sample can be marked as well. Its q is then still a real solution, unlike that of
      // a sample marked because solving failed.
      d.singular = kin.computeManipulationMeasure(sol) < kManipulabilityThreshold;
    } else {
      d.singular = true;
    }
  }
  return samples;
}

// Times the segment before it joins the chain, so the chain holds only segments the pre-processor
// accepted. On false the new segment is destroyed and the earlier ones stay; setPath clears them.
bool TPSingularityRobustTrajectoryLine::pushTrajectory(double dt, const TgKinematics& kin, const LimitParam& limits,
                                                       std::unique_ptr<TPDestTrajectory> segment) {
  ++counter_;
  TPTrajectoryPreProcessor pre;
  if (!pre.processTPTrajectory(dt, limits, &kin, *segment, nullptr)) return false;
  segment->setID(counter_);
  segments_.push_back(std::move(segment));
  return true;
}

bool TPSingularityRobustTrajectoryLine::createTrajectories(double dt, const TgKinematics& kin, const LimitParam& limits,
                                                           const std::vector<TrajectoryData>& samples) {
  TPTrajectoryCartesian::Param cparam;
  cparam.trans_vel = param_.trans_vel;
  cparam.rot_vel = param_.rot_vel;
  cparam.trans_acc = param_.trans_acc;
  cparam.rot_acc = param_.rot_acc;
  cparam.time = param_.time;
  TPTrajectoryJoint::Param jparam;
  // Three times the requested speed as a share of the limit: 0.1 against a limit of 1.0 gives
  // about 0.3. A limit that is not above 0 yields the full share, and nothing is divided by it.
  jparam.vel_scale = limits.max_trans_vel > 0.0 ? 3.0 * param_.trans_vel / limits.max_trans_vel : 1.0;
  jparam.acc_scale = limits.max_trans_acc > 0.0 ? requestedShare(3.0 * param_.trans_acc, limits.max_trans_acc) : 1.0;
  jparam.time = param_.time;

  // Needs at least one sample, or the subtraction wraps; computeTrajectoryData returns at least
  // two.
  const std::size_t pairs = samples.size() - 1;
  std::size_t run_start = 0;
  for (std::size_t p = 0; p < pairs; ++p) {
    // A pair is bad if either of its samples is, so a joint move spans the bad samples from the
    // good one before to the good one after. Samples good, good, bad, good, good give a line from
    // 0 to 1, a joint move from 1 to 3 and a line from 3 to 4.
    const bool singular = samples[p].singular || samples[p + 1].singular;
    const bool last = p + 1 == pairs;
    // Sample p + 2 exists here, because p is not the last pair.
    const bool next_differs = !last && (samples[p + 1].singular || samples[p + 2].singular) != singular;
    if (!last && !next_differs) continue;
    const TrajectoryData& a = samples[run_start];
    const TrajectoryData& b = samples[p + 1];
    std::unique_ptr<TPDestTrajectory> segment;
    // Both ends hold usable joint positions: inside the line a stretch changes kind at a good
    // sample, the first sample has the given position, and setPath has solved the last one.
    if (singular) {
      segment = std::make_unique<TPTrajectoryJoint>(a.q, b.q, jparam);
    } else {
      segment = std::make_unique<TPTrajectoryCartesianLine>(a.frame, b.frame, cparam, type_);
    }
    // A stretch whose ends coincide adds nothing.
    if (!segment->isNullTrajectory() && !pushTrajectory(dt, kin, limits, std::move(segment))) return false;
    run_start = p + 1;
  }
  return true;
}

bool TPSingularityRobustTrajectoryLine::setPath(double dt, const TgKinematics& kin, const LimitParam& limits, const JointArray& q,
                                                const Frame& f_start, const Frame& f_end) {
  line_->setPath(f_start, f_end);
  seed_ = q;
  state_ = State{};
  state_.q = q;
  segments_.clear();
  counter_ = 0;
  std::vector<TrajectoryData> samples = computeTrajectoryData(kin, q);
  // The last sample closes the final stretch; a joint move may only end where inverse kinematics
  // gave a position. Try once more from the last solved sample before giving up.
  TrajectoryData& end = samples.back();
  if (samples.size() > 1 && end.singular) {
    // An end marked for low manipulability alone already holds a solution, and the solver starts
    // from that one.
    const bool solved = kin.computeIKPose(end.q, end.frame, end.q);
    if (!solved) {
      // Samples of low manipulability are passed over too, so this ends as the last
      // well-conditioned position, or stays q when there is none.
      JointArray seed = q;
      for (const auto& s : samples)
        if (!s.singular) seed = s.q;
      JointArray sol;
      if (!kin.computeIKPose(seed, end.frame, sol)) return false;
      end.q = sol;
    }
  }
  if (!createTrajectories(dt, kin, limits, samples)) {
    // Drops the segments pushed before the failing one, so that no partial chain is left to run.
    segments_.clear();
    return false;
  }
  planned_start_ = q;
  planned_end_ = samples.back().q;
  path_complete_ = true;
  return true;
}

const TPSingularityRobustTrajectory::State& TPSingularityRobustTrajectoryLine::updateState(const TgKinematics& kin, double dt,
                                                                                           double velocity_scale) noexcept {
  double sum_s = 0.0;
  double sum_t = 0.0;
  std::size_t idx = 0;
  // Finished segments count with their whole length and time, so s and profile_time run on across
  // the chain: 0.2 behind and 0.05 into the current segment reads 0.25.
  while (idx < segments_.size() && segments_[idx]->inTargetState(nullptr)) {
    sum_s += segments_[idx]->getTotalS();
    sum_t += segments_[idx]->getTotalTime();
    ++idx;
  }
  if (idx == segments_.size()) {
    // Nothing left to run (also an empty chain: the line had no length).
    state_.in_target = true;
    state_.zero_vel = true;
    return state_;
  }
  TPDestTrajectory& seg = *segments_[idx];
  const TPTrajectory::State* st;
  if (seg.getSpaceType() == kSpaceJoint) {
    const auto& js = static_cast<TPTrajectoryJoint&>(seg).updateState(dt, velocity_scale);
    state_.q = js.q;
    // Keeps the seed with the joints, so that a Cartesian segment after this one is solved from
    // where the joint move ended.
    seed_ = js.q;
    st = &js;
  } else {
    const auto& cs = static_cast<TPTrajectoryCartesian&>(seg).updateState(dt, velocity_scale);
    JointArray sol;
    // Returns before q, s and the times are written, so they keep the values of the last good
    // cycle. The segment itself has already moved on by this cycle.
    if (!kin.computeIKPose(seed_, cs.frame, sol)) {
      state_.ik_failed = true;
      return state_;
    }
    state_.q = sol;
    seed_ = sol;
    st = &cs;
  }
  state_.s = st->s + sum_s;
  state_.profile_time = st->profile_time + sum_t;
  state_.elapsed_time += dt;
  // Only the last segment can finish the chain. When an earlier one gets to its target, the loop
  // above steps past it in the next cycle.
  state_.in_target = idx + 1 == segments_.size() && st->in_target;
  // Tells of a halted clock, not of the arm's speed: dt 0.001 at a scale of 0.005 is 5e-6 and
  // counts as standing still.
  state_.zero_vel = dt * velocity_scale < 1e-5;
  state_.ik_failed = false;
  return state_;
}

bool TPSingularityRobustTrajectoryPreProcessor::process(double dt, const LimitParam& limits, const TgKinematics& kin,
                                                        TPSingularityRobustTrajectoryLine& trajectory, const JointArray& q) {
  // The start pose is computed from q, and it replaces a start given at construction, so the line
  // begins where the arm is.
  Frame start;
  if (!kin.computeFKPose(q, start)) return false;
  const Frame end = trajectory.getPathCartesian().getFrameEnd();
  return trajectory.setPath(dt, kin, limits, q, start, end);
}

}  // namespace orvik
