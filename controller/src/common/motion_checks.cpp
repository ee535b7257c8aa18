/*
 * Judges limits and recorded trajectories before they are put to use. One group compares new joint
 * or Cartesian limits with what pending motion reaches and was planned with, and turns the first
 * conflict into a command error. The other walks a replay segment by segment through the motion
 * library's check and condenses it into a summary of blocks, so that replay_beyond can later test
 * the same samples against other limits without walking every segment again. Position limits count
 * as set only when the maximum lies above the minimum.
 */
#include "controller/common/motion_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "controller/common/kdl.hpp"
#include "vqz/adapter.hpp"

namespace controller::common::motion_checks {

// Exact test without tolerance, for positions given as targets; a value equal to a limit passes.
// For NaN the comparison with the minimum is false, so the maximum is the limit reported.
std::optional<JointBeyond> beyond_position_limit(std::size_t joint, double value,
                                                 const ::controller::status::JointLimit& limit) noexcept {
  if (!(limit.max_position > limit.min_position)) return std::nullopt;  // no limits set for this joint
  // Written so that NaN lies beyond as well.
  if (value >= limit.min_position && value <= limit.max_position) return std::nullopt;
  return JointBeyond{static_cast<std::uint32_t>(joint), value,
                     value < limit.min_position ? limit.min_position : limit.max_position};
}

namespace {

bool has_position_limits(const ::controller::status::JointLimit& l) noexcept { return l.max_position > l.min_position; }

}  // namespace

// Like beyond_position_limits, but with a tolerance, since a solved joint may land a rounding
// error past its limit.
std::optional<JointBeyond> solved_beyond_position_limits(std::span<const double> joints,
                                                         std::span<const ::controller::status::JointLimit> limits) noexcept {
  for (std::size_t i = 0; i < joints.size() && i < limits.size(); ++i) {
    const auto& l = limits[i];
    if (!has_position_limits(l)) continue;
    // The slack grows with the larger limit by magnitude: for -180 to 90 it is the tolerance times
    // 180, on both sides. The error still names the bare limit.
    const double slack = VQZ_TG_POSITION_TOLERANCE * std::max(std::abs(l.max_position), std::abs(l.min_position));
    const double v = joints[i];
    // Written so that NaN lies beyond as well.
    if (v >= l.min_position - slack && v <= l.max_position + slack) continue;
    return JointBeyond{static_cast<std::uint32_t>(i), v, v < l.min_position ? l.min_position : l.max_position};
  }
  return std::nullopt;
}

// Reports the lowest joint index that lies beyond. Joints without a counterpart in the other list
// are not judged.
std::optional<JointBeyond> beyond_position_limits(std::span<const double> joints,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept {
  for (std::size_t i = 0; i < joints.size() && i < limits.size(); ++i) {
    if (auto b = beyond_position_limit(i, joints[i], limits[i])) return b;
  }
  return std::nullopt;
}


// Tells whether new limits would cut into motion still pending. low and high are the extremes that
// motion reaches per joint, target_low and target_high those of its targets. An infinite extreme
// stands for a speed move, which has no end position to compare.
std::optional<PendingBeyond> beyond_pending_reach(std::span<const double> low, std::span<const double> high,
                                                  std::span<const double> target_low,
                                                  std::span<const double> target_high,
                                                  std::span<const ::controller::status::JointLimit> in_force,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The targets' position past the limit when they lie beyond it too, else the way's.
  const auto named = [](std::span<const double> targets, std::size_t i, double way, bool beyond) -> PendingBeyond {
    // With a new minimum of -90 and a way down to -100, a target at -95 is reported as the target,
    // while a target at -80 leaves the way to blame. The limit of 0 is a placeholder the caller
    // overwrites.
    if (i < targets.size() && beyond) return PendingBeyond{kPendingTarget, {static_cast<std::uint32_t>(i), targets[i], 0}};
    // A joint without a recorded target has its extreme reported under the target's name.
    return PendingBeyond{i < targets.size() ? kPendingWay : kPendingTarget, {static_cast<std::uint32_t>(i), way, 0}};
  };
  for (std::size_t i = 0; i < limits.size() && i < low.size() && i < high.size(); ++i) {
    const auto& l = limits[i];
    if (!has_position_limits(l)) continue;  // no limits set for this joint
    // Limits not in force count as infinite, so setting any finite limit narrows the range of a
    // speed move.
    const bool set = i < in_force.size() && has_position_limits(in_force[i]);
    const double min_in_force = set ? in_force[i].min_position : -kInf;
    const double max_in_force = set ? in_force[i].max_position : kInf;
    const auto joint = static_cast<std::uint32_t>(i);
    if (low[i] == -kInf) {
      // A speed move is refused only if the range shrinks on its side: going from -170 to -160 is
      // refused, from -170 to -175 is not.
      if (l.min_position > min_in_force) return PendingBeyond{kPendingSpeedMove, {joint, low[i], l.min_position}};
    } else if (low[i] < l.min_position) {
      PendingBeyond b = named(target_low, i, low[i], i < target_low.size() && target_low[i] < l.min_position);
      b.beyond.limit = l.min_position;
      return b;
    }
    // Mirrors the lower side. When both sides conflict, the lower one has already been returned.
    if (high[i] == kInf) {
      if (l.max_position < max_in_force) return PendingBeyond{kPendingSpeedMove, {joint, high[i], l.max_position}};
    } else if (high[i] > l.max_position) {
      PendingBeyond b = named(target_high, i, high[i], i < target_high.size() && target_high[i] > l.max_position);
      b.beyond.limit = l.max_position;
      return b;
    }
  }
  return std::nullopt;
}

// Finds the first joint whose new rate is lower than one that pending motion was planned with.
// Equal rates pass, and for each joint velocity is tested before acceleration.
std::optional<cmd::state::LimitBelow> below_planned(std::span<const double> max_v, std::span<const double> max_a,
                                                    std::span<const ::controller::status::JointLimit> limits) noexcept {
  for (std::size_t i = 0; i < limits.size() && i < max_v.size() && i < max_a.size(); ++i) {
    const auto joint = static_cast<std::uint32_t>(i);
    if (limits[i].max_v < max_v[i]) return cmd::state::LimitBelow{"max_v", joint, limits[i].max_v, max_v[i]};
    if (limits[i].max_a < max_a[i]) return cmd::state::LimitBelow{"max_a", joint, limits[i].max_a, max_a[i]};
  }
  return std::nullopt;
}

::controller::status::PlannedCartesian planned_with(const ::controller::status::CartesianLimit& limit) noexcept {
  // The rotational rates follow from the radius; without a positive radius they become 0 instead
  // of dividing by it.
  const double r = limit.eq_radius;
  return {limit.max_v, limit.max_a, r > 0 ? limit.max_v / r : 0.0, r > 0 ? limit.max_a / r : 0.0};
}

std::optional<cmd::state::LimitBelow> below_planned(const ::controller::status::PlannedCartesian& planned,
                                                    const ::controller::status::CartesianLimit& limit) noexcept {
  constexpr auto kCart = cmd::state::LimitBelow::kCartesianLimit;
  const ::controller::status::PlannedCartesian next = planned_with(limit);
  // The quotients are compared as well because a larger radius lowers them: with max_v 1000, going
  // from radius 500 to 800 drops the rotational rate from 2 to 1.25, although max_v itself is
  // unchanged.
  const std::pair<const char*, std::pair<double, double>> rates[] = {
      {"max_v", {next.max_v, planned.max_v}},
      {"max_a", {next.max_a, planned.max_a}},
      {"max_v / eq_radius", {next.max_rot_v, planned.max_rot_v}},
      {"max_a / eq_radius", {next.max_rot_a, planned.max_rot_a}},
  };
  for (const auto& [name, values] : rates) {
    if (values.first < values.second) return cmd::state::LimitBelow{name, kCart, values.first, values.second};
  }
  return std::nullopt;
}

// Nothing returned means the new limits can be taken. Positions are judged before rates, so a set
// that breaks both is refused for its positions.
std::optional<cmd::state::CmdError> joint_limits_refusal(
    const ::controller::status::Status& st, std::span<const ::controller::status::JointLimit> limits) noexcept {
  if (const auto b = beyond_pending_reach(st.pending_low.span(), st.pending_high.span(), st.pending_target_low.span(),
                                          st.pending_target_high.span(), st.joint_limits.span(), limits)) {
    return cmd::state::CmdError::beyond_limit(b->what, b->beyond);
  }
  if (const auto b = below_planned(st.pending_max_v.span(), st.pending_max_a.span(), limits)) {
    return cmd::state::CmdError::below_planned(*b);
  }
  return std::nullopt;
}

std::optional<cmd::state::CmdError> cartesian_limit_refusal(const ::controller::status::Status& st,
                                                            const ::controller::status::CartesianLimit& limit) noexcept {
  if (const auto b = below_planned(st.pending_cart, limit)) return cmd::state::CmdError::below_planned(*b);
  return std::nullopt;
}

::controller::status::CartesianLimit applied_cartesian_limit(const ::controller::status::CartesianLimit& requested,
                                                             const ::controller::status::CartesianLimit& in_force,
                                                             const ::controller::status::CartesianLimit& configured) noexcept {
  ::controller::status::CartesianLimit limit = in_force;
  // Requests are capped at the configured values: 3000 asked against 2000 configured gives 2000.
  // The limits in force do not cap them, so a lowered limit can be raised again.
  limit.max_a = requested.max_a > configured.max_a ? configured.max_a : requested.max_a;
  limit.max_v = requested.max_v > configured.max_v ? configured.max_v : requested.max_v;
  // A radius of 0 in the request keeps the one in force. Unlike the rates, the radius is not
  // capped by the configuration.
  if (requested.eq_radius != 0.0) limit.eq_radius = requested.eq_radius;
  return limit;
}

double cycle_time_of(const orvik_rc_config::Cfg& cfg) noexcept {
  // Zero, negative and NaN cycle times all fail the comparison and fall back to 0.01.
  return cfg.vqz_cycle_time > 0 ? cfg.vqz_cycle_time : 0.01;
}

// One kind serves the whole point: a single joint with an acceleration makes it PVAT even if the
// others have none, and walk_replay then fills their missing values with 0. No joints at all gives
// POINT_PT.
std::int32_t point_kind(std::span<const cmd::motion::JointMove> joints) noexcept {
  bool any_vel = false;
  bool any_acc = false;
  for (const auto& j : joints) {
    any_vel = any_vel || j.velocity.has_value();
    any_acc = any_acc || j.acc.has_value();
  }
  return any_acc ? POINT_PVAT : any_vel ? POINT_PVT : POINT_PT;
}

namespace {

using cmd::motion::ReplaySummary;
using Positions = std::array<vqz_joint_point, ReplaySummary::kMaxJoints>;

/// Takes segment `index`'s reach and sample `end` into the block's summary of each of `n` joints.
void take_into(ReplaySummary::Block& block, bool first, std::uint32_t index, const Positions& end,
               std::span<const vqz_tg_segment_reach> reach) noexcept {
  for (std::size_t j = 0; j < reach.size(); ++j) {
    auto& b = block[j];
    const auto& r = reach[j];
    // The first segment of a block sets every field outright, so no stale or default value can
    // enter the minima and maxima.
    if (first) {
      b = cmd::motion::ReplayJoint{end[j].pos, end[j].pos, r.low, r.high, index, index, r.widest, r.crossing,
                                   index, index};
      continue;
    }
    b.low = std::min(b.low, end[j].pos);
    b.high = std::max(b.high, end[j].pos);
    // The strict comparison keeps the earliest segment on a tie, so errors name the first place
    // where the extreme occurs. The same holds for the fields below.
    if (r.low < b.reach_low) {
      b.reach_low = r.low;
      b.reach_low_at = index;
    }
    if (r.high > b.reach_high) {
      b.reach_high = r.high;
      b.reach_high_at = index;
    }
    if (r.widest > b.widest) {
      b.widest = r.widest;
      b.widest_at = index;
    }
    if (r.crossing > b.crossing) {
      b.crossing = r.crossing;
      b.crossing_at = index;
    }
  }
}

/// Walks the segments of a replay of `samples` of `n` joints each as check_replay describes, under `limit`,
/// making `summary` when given.
std::optional<SampleFault> walk_replay(std::span<const cmd::motion::TrajectoryPoint> samples, std::size_t n,
                                       const vqz_tg_limit& limit, double cycle_time, ReplaySummary* summary) {
  Positions from{}, end{}, before_from{}, before_end{};
  std::array<vqz_tg_segment_reach, ReplaySummary::kMaxJoints> reach{};
  // Points into before_from and before_end, so refilling those arrays at the end of each round
  // updates the previous segment in place.
  vqz_tg_segment before{POINT_PT, 0, before_from.data(), before_end.data()};
  if (summary) {
    summary->samples = samples.size();
    summary->joints = n;
    summary->cycle_time = cycle_time;
    summary->blocks.clear();
    // Rounds up so that a partial last block has room: with blocks of 4, 9 samples need (9 + 3) /
    // 4 = 3.
    summary->blocks.reserve((samples.size() + ReplaySummary::kBlock - 1) / ReplaySummary::kBlock);
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& joints = samples[i].joints;
    // Every sample must have the same number of joints; this also keeps the fixed arrays from
    // being indexed past n.
    if (joints.size() != n) return SampleFault{i, BUFFER_RET_INVALID_INPUT, {}};
    for (std::size_t j = 0; j < n; ++j) {
      end[j] = vqz_joint_point{joints[j].pose, joints[j].velocity.value_or(0.0), joints[j].acc.value_or(0.0), 0};
    }
    // The approach move leaves the arm at rest on the first sample.
    if (i == 0) {
      // The first segment therefore starts and ends at the same position.
      for (std::size_t j = 0; j < n; ++j) from[j] = vqz_joint_point{end[j].pos, 0, 0, 0};
    }
    // The loop sets from only for the first sample, so the check below has to move it on to the
    // next segment's start. This segment's own start must be copied before that call.
    const Positions start = from;
    const std::int32_t kind = point_kind(joints);
    vqz_tg_segment_fault where{};
    const std::int32_t r = vqz_tg_check_joint_segment_after(n, &limit, cycle_time, i == 0 ? nullptr : &before, kind,
                                                            from.data(), end.data(), samples[i].duration,
                                                            reach.data(), &where);
    // Stops at the first fault, with the summary filled only up to there.
    if (r != BUFFER_RET_SUCCESS) return SampleFault{i, r, where};
    before_from = start;
    before_end = end;
    before.kind = kind;
    before.duration = samples[i].duration;
    if (summary) {
      // Sample i belongs to block i / kBlock, the mapping replay_beyond uses to get back from a
      // block to its samples.
      const bool first = i % ReplaySummary::kBlock == 0;
      if (first) summary->blocks.emplace_back();
      take_into(summary->blocks.back(), first, static_cast<std::uint32_t>(i), end, std::span(reach.data(), n));
    }
  }
  return std::nullopt;
}

}  // namespace

// Checks a replay under the given joint limits and fills the summary, if one is wanted, in the
// same pass. An empty replay has no fault and leaves the summary untouched.
std::optional<SampleFault> check_replay(std::span<const cmd::motion::TrajectoryPoint> samples,
                                        std::span<const ::controller::status::JointLimit> limits, double cycle_time,
                                        ReplaySummary* summary) {
  if (samples.empty()) return std::nullopt;
  const std::size_t n = limits.size();
  // With a joint count the walk cannot take, no limits are applied. A requested summary is still
  // made from the samples' own joint count, and a fault found there shows only as an empty
  // summary.
  if (n == 0 || n > ReplaySummary::kMaxJoints) {
    if (summary) (void)summarise_replay(samples, cycle_time, *summary);
    return std::nullopt;
  }
  const vqz_tg_limit limit = kdl::make_limit(limits, ::controller::status::CartesianLimit{});
  return walk_replay(samples, n, limit, cycle_time, summary);
}

std::optional<SampleFault> summarise_replay(std::span<const cmd::motion::TrajectoryPoint> samples, double cycle_time,
                                            ReplaySummary& summary) {
  // Cleared first and again after a fault, so a caller sees either a complete summary or an empty
  // one, which summary_fits rejects for any samples.
  summary = ReplaySummary{};
  if (samples.empty()) return std::nullopt;
  const std::size_t n = samples.front().joints.size();
  if (n == 0 || n > ReplaySummary::kMaxJoints) return SampleFault{0, BUFFER_RET_INVALID_INPUT, {}};
  // Limits that pass everything: no speed limit, no position limits (an unset pair).
  vqz_tg_limit limit = kdl::make_limit({}, ::controller::status::CartesianLimit{});
  // An infinite speed limit lets the walk measure speeds without refusing them; replay_beyond
  // compares them with real limits later.
  for (std::size_t j = 0; j < n; ++j) limit.max_vel[j] = std::numeric_limits<double>::infinity();
  auto fault = walk_replay(samples, n, limit, cycle_time, &summary);
  if (fault) summary = ReplaySummary{};
  return fault;
}

// Compares sizes and cycle time, not the samples' contents, so a summary has to be kept with the
// samples it was made from. The cycle time must match exactly, since the walk was made with it.
bool summary_fits(const ReplaySummary& summary, std::span<const cmd::motion::TrajectoryPoint> samples,
                  double cycle_time) noexcept {
  return !samples.empty() && summary.samples == samples.size() && summary.cycle_time == cycle_time &&
         summary.joints == samples.front().joints.size() &&
         summary.blocks.size() == (samples.size() + ReplaySummary::kBlock - 1) / ReplaySummary::kBlock;
}

// Tests a summarised replay against limits block by block and returns the first conflict as an
// error. Within a block, samples come first, then for each joint its reach and its speeds. Sample
// numbers in errors count from 1.
std::optional<cmd::state::CmdError> replay_beyond(std::span<const cmd::motion::TrajectoryPoint> samples,
                                                  const ReplaySummary& summary,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept {
  using cmd::state::CmdError;
  const std::size_t n = std::min(summary.joints, limits.size());
  for (std::size_t b = 0; b < summary.blocks.size(); ++b) {
    const auto& block = summary.blocks[b];
    // A sample beyond a limit: the first one of the block, named as every other target is.
    for (std::size_t j = 0; j < n; ++j) {
      const auto& l = limits[j];
      // The block's extremes rule out most work: its samples are read only when one of them must
      // lie beyond a limit.
      if (!has_position_limits(l) || (block[j].low >= l.min_position && block[j].high <= l.max_position)) continue;
      // The last block may be short: with blocks of 4 and 9 samples, block 2 covers indices 8 to
      // 8.
      const std::size_t last = std::min(samples.size(), (b + 1) * ReplaySummary::kBlock);
      for (std::size_t k = b * ReplaySummary::kBlock; k < last; ++k) {
        const auto& joints = samples[k].joints;
        // Looks at all joints again, so the error names the earliest sample beyond a limit, which
        // may belong to another joint than j.
        for (std::size_t i = 0; i < joints.size() && i < limits.size(); ++i) {
          if (auto e = beyond_position_limit(i, joints[i].pose, limits[i])) {
            return CmdError::beyond_limit("sample", *e, static_cast<std::uint32_t>(k + 1));
          }
        }
      }
    }
    // Reached once the block's samples themselves fit; the path between them can still swing past
    // a limit.
    for (std::size_t j = 0; j < n; ++j) {
      const auto& l = limits[j];
      const auto& r = block[j];
      const auto joint = static_cast<std::uint32_t>(j);
      if (has_position_limits(l)) {
        const double slack = VQZ_TG_POSITION_TOLERANCE * std::max(std::abs(l.max_position), std::abs(l.min_position));
        // Negated so that a NaN reach is refused. The slack only decides the outcome; the error
        // carries the plain limit.
        if (!(r.reach_high <= l.max_position + slack)) {
          return CmdError::beyond_limit("the way to sample", {joint, r.reach_high, l.max_position}, r.reach_high_at + 1);
        }
        if (!(r.reach_low >= l.min_position - slack)) {
          return CmdError::beyond_limit("the way to sample", {joint, r.reach_low, l.min_position}, r.reach_low_at + 1);
        }
      }
      // The generator's own rule (vqz_tg.h): a step within a segment by the tolerance, a step across into the next
      // by the guard's allowance.
      if (!(r.widest <= l.max_v + VQZ_TG_SPEED_TOLERANCE)) {
        return CmdError::beyond_limit("the speed on the way to sample", {joint, r.widest, l.max_v}, r.widest_at + 1);
      }
      // Tested apart from widest because a step that spans two segments is granted a different
      // margin.
      if (!(r.crossing <= l.max_v + VQZ_TG_SPEED_ALLOWANCE)) {
        return CmdError::beyond_limit("the speed on the way to sample", {joint, r.crossing, l.max_v}, r.crossing_at + 1);
      }
    }
  }
  return std::nullopt;
}

}  // namespace controller::common::motion_checks
