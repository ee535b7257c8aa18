#pragma once
// Motion rules that the robot handle decides before anything is sent and the controller applies again as its
// last guard: each is one function here, so both decide it alike and say it in the same words.
// Thread: any. Everything but check_replay never allocates; check_replay allocates (the handle's side, never the
// cycle).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "config/config.hpp"
#include "controller/cmd/motion.hpp"
#include "controller/cmd/state.hpp"
#include "controller/status/status.hpp"
#include "vqz/vqz_tg.h"

namespace controller::common::motion_checks {

using cmd::state::JointBeyond;

/// What a refusal of a move whose path leaves the position limits names: the joint positions the generator will
/// command along a Cartesian line or circle, and the corner where a move blends into the next, are judged by the
/// generator as it queues the move, against the limits in force (vqz_tg.h, Queueing), and the controller refuses
/// the move with where the path passes a limit ("joint 3 of the way to the target reaches 1.7103, beyond its limit
/// 1.575").
inline constexpr const char* kWayToTarget = "the way to the target";
/// What a refusal of a move whose path needs a joint faster than its max_v names, at the move's own speed ("joint 4
/// of the speed on the way to the target is 5.2, beyond its limit 3.14").
inline constexpr const char* kSpeedOnTheWay = "the speed on the way to the target";

/// The first of `joints` outside the position limits in force (`limits`, one pair per joint; a joint without
/// a pair, or whose pair is not set, max not above min, has none): the joint, its value and the limit it
/// passes. NaN lies beyond. Its text: cmd::state::text(what, beyond).
std::optional<JointBeyond> beyond_position_limits(std::span<const double> joints,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept;
/// The same for joint `joint` alone.
std::optional<JointBeyond> beyond_position_limit(std::size_t joint, double value,
                                                 const ::controller::status::JointLimit& limit) noexcept;
/// The same for the joint solution of a Cartesian target (solved by the kinematics, so carrying their round-off):
/// a joint beyond a limit by no more than VQZ_TG_POSITION_TOLERANCE of the larger magnitude of its limits, the
/// allowance the generator's own position check gives, counts as on it; a pose taught exactly on a limit is
/// reached again. NaN lies beyond.
std::optional<JointBeyond> solved_beyond_position_limits(std::span<const double> joints,
                                                         std::span<const ::controller::status::JointLimit> limits) noexcept;

// What a pending motion forbids. One list, decided here: the motion executor applies it with what is pending
// when it takes a setting (MotionExecutor::motion_pending, controller/executor/motion.hpp).
//  - A new tool or new DH parameters: refused (Moving) while any motion is pending (the executor's own rule).
//  - Joint position limits: refused (BeyondLimit) when the pending reach, a path's way included, lies beyond them
//    (beyond_pending_reach);
//    an unconstrained speed move reaches without end in its direction, so any narrowing toward it is refused.
//  - Joint max_v and max_a, Cartesian max_v and max_a (and with eq_radius the rotational limits): refused
//    (BelowPlanned) when lowered below what a pending motion was planned with (below_planned): the generator
//    keeps a motion's plan, and the speed watch would stop the arm.
//  - A widening of a position limit, and a speed or acceleration limit at or above what the pending motion was
//    planned with, are always taken.
// Nothing else is refused for a pending motion here: the speed factor is applied to the running motion through
// the generator, and payload, gravity and the collision settings change no plan.

/// What a refusal of limits that a pending move's target or point lies beyond names ("joint 1 of a pending move's
/// target is 1.5, beyond its limit 1").
inline constexpr const char* kPendingTarget = "a pending move's target";
/// What a refusal of limits that the way of a pending path lies beyond, between its targets, names ("joint 3 of a
/// pending move's way is 1.7102, beyond its limit 1.7").
inline constexpr const char* kPendingWay = "a pending move's way";
/// What a refusal of limits narrowed toward an unconstrained speed move names ("joint 1 of a pending speed move's
/// reach is inf, beyond its limit 1").
inline constexpr const char* kPendingSpeedMove = "a pending speed move's reach";

/// A joint of the pending reach beyond new position limits, and what the refusal names (kPendingTarget or
/// kPendingSpeedMove).
struct PendingBeyond {
  const char* what = kPendingTarget;
  JointBeyond beyond{};
};
/// The first joint whose pending reach (`low`, `high`: Status::pending_low and pending_high) lies outside the new
/// position limits `limits`: the joint, the pending position past the limit and that limit; none while nothing is
/// pending. A reach without end (-inf, +inf) passes a limit only when it is narrowed toward it from the one in
/// force (`in_force`); a joint without limits counts as one without end. A narrowing the pending motion stays
/// within, and any widening, passes. Named kPendingTarget with the targets' position when the targets' reach
/// (`target_low`, `target_high`: Status::pending_target_low and pending_target_high; empty: the reach's own) lies
/// beyond it too, else kPendingWay: only the way between them does.
std::optional<PendingBeyond> beyond_pending_reach(std::span<const double> low, std::span<const double> high,
                                                  std::span<const double> target_low,
                                                  std::span<const double> target_high,
                                                  std::span<const ::controller::status::JointLimit> in_force,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept;
/// The first joint whose max_v, then max_a, in `limits` lies below the one a pending motion was planned with
/// (`max_v`, `max_a`: Status::pending_max_v and pending_max_a); none while nothing is pending.
std::optional<cmd::state::LimitBelow> below_planned(std::span<const double> max_v, std::span<const double> max_a,
                                                    std::span<const ::controller::status::JointLimit> limits) noexcept;
/// The first of the Cartesian max_v, max_a, max_v / eq_radius and max_a / eq_radius of `limit` below the one a
/// pending motion was planned with (`planned`: Status::pending_cart; 0 planned with none).
std::optional<cmd::state::LimitBelow> below_planned(const ::controller::status::PlannedCartesian& planned,
                                                    const ::controller::status::CartesianLimit& limit) noexcept;
/// The Cartesian rates a motion planned under `limit` is planned with.
::controller::status::PlannedCartesian planned_with(const ::controller::status::CartesianLimit& limit) noexcept;

/// The refusal of new joint limits `limits` under what `st` says is pending: BeyondLimit for the position limits,
/// else BelowPlanned for the speed and acceleration limits; none when they are taken. Speeds capped at the
/// configured ones, as the controller applies them, or not: the answer is the same, since a motion is never
/// planned with more than the configured ones.
std::optional<cmd::state::CmdError> joint_limits_refusal(
    const ::controller::status::Status& st, std::span<const ::controller::status::JointLimit> limits) noexcept;
/// The refusal (BelowPlanned) of the Cartesian limit `limit` (as the controller applies it,
/// applied_cartesian_limit) under what `st` says is pending; none when it is taken.
std::optional<cmd::state::CmdError> cartesian_limit_refusal(const ::controller::status::Status& st,
                                                            const ::controller::status::CartesianLimit& limit) noexcept;
/// The Cartesian limit the controller applies for a request: max_a and max_v capped at the configured ones (a
/// NaN stays NaN, refused after), eq_radius 0 keeping the one in force.
::controller::status::CartesianLimit applied_cartesian_limit(const ::controller::status::CartesianLimit& requested,
                                                             const ::controller::status::CartesianLimit& in_force,
                                                             const ::controller::status::CartesianLimit& configured) noexcept;

/// The control cycle of a configuration (s): motion.cycle_time, 0.01 when not above 0. The generator runs at
/// it and refuses a point-stream point shorter than one cycle.
double cycle_time_of(const orvik_rc_config::Cfg& cfg) noexcept;

/// How a point-stream sample is queued (vqz_tg_point_kind): POINT_PVAT when any joint gives an acceleration,
/// else POINT_PVT when any gives a velocity, else POINT_PT.
std::int32_t point_kind(std::span<const cmd::motion::JointMove> joints) noexcept;

/// A sample of a replay that the generator would refuse: its index (from 0), the generator's code
/// (vqz_tg_buffer_ret) and, for a speed or position beyond a limit, where.
struct SampleFault {
  std::size_t index = 0;
  std::int32_t code = 0;
  vqz_tg_segment_fault where{};
};
/// The generator's own check of each segment of a replay of `samples` as the replay queues them (point_kind
/// of each), each from the end of the one before and the first from its own position at rest (where the
/// approach move leaves the arm), with the steps that cross from one segment into the next, under the joint
/// limits `limits` on a generator of cycle time `cycle_time`: the first sample it would refuse. Nothing is checked
/// while `limits` is empty (no limits known yet); a sample of another joint count than `limits` is a fault with
/// BUFFER_RET_INVALID_INPUT. When `summary` is given and nothing is refused, it is made as well (as
/// summarise_replay makes it), in the same pass.
std::optional<SampleFault> check_replay(std::span<const cmd::motion::TrajectoryPoint> samples,
                                        std::span<const ::controller::status::JointLimit> limits, double cycle_time,
                                        cmd::motion::ReplaySummary* summary = nullptr);
/// The summary of a replay of `samples` on a generator of cycle time `cycle_time` (what its segments and the
/// steps across them come to, per block), judging nothing: a fault only for what the generator refuses as input
/// (samples of different joint counts, more joints than a summary holds, a duration below the cycle, a number
/// not finite). Allocates; work in proportion to the samples: made where a replay is received, never in the cycle.
std::optional<SampleFault> summarise_replay(std::span<const cmd::motion::TrajectoryPoint> samples, double cycle_time,
                                            cmd::motion::ReplaySummary& summary);
/// Whether `summary` describes `samples` on a cycle of `cycle_time` s.
bool summary_fits(const cmd::motion::ReplaySummary& summary, std::span<const cmd::motion::TrajectoryPoint> samples,
                  double cycle_time) noexcept;
/// The refusal of a replay of `samples`, summed up in `summary` (summary_fits), under the joint limits in force
/// `limits`, judged by its blocks: BeyondLimit of the first sample beyond a position limit ("sample K", the
/// comparison of beyond_position_limits), of a position its segments pass beyond one by more than
/// VQZ_TG_POSITION_TOLERANCE ("the way to sample K"), or of a step faster than a joint's max_v by more than
/// VQZ_TG_SPEED_TOLERANCE within a segment, VQZ_TG_SPEED_ALLOWANCE across into the next ("the speed on the way
/// to sample K"); none when the limits hold it all. Work in
/// proportion to the blocks (and the samples of one block where a position fails), no allocation.
std::optional<cmd::state::CmdError> replay_beyond(std::span<const cmd::motion::TrajectoryPoint> samples,
                                                  const cmd::motion::ReplaySummary& summary,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept;

}  // namespace controller::common::motion_checks
