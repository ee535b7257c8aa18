#pragma once
// Motion rules that the robot handle decides before anything is sent and the controller applies again as its
// last guard: each is one function here, so both decide it alike and say it in the same words.
// Thread: any. beyond_position_limits, beyond_pending_reach, cycle_time_of and point_kind never allocate;
// check_replay allocates (the handle's side, never the cycle).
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

/// The first of `joints` outside the position limits in force (`limits`, one pair per joint; a joint without
/// a pair, or whose pair is not set, max not above min, has none): the joint, its value and the limit it
/// passes. NaN lies beyond. Its text: cmd::state::text(what, beyond).
std::optional<JointBeyond> beyond_position_limits(std::span<const double> joints,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept;
/// The same for joint `joint` alone.
std::optional<JointBeyond> beyond_position_limit(std::size_t joint, double value,
                                                 const ::controller::status::JointLimit& limit) noexcept;

/// What a refusal of limits that a pending motion would pass names ("joint 1 of a pending move's target is 1.5,
/// beyond its limit 1").
inline constexpr const char* kPendingTarget = "a pending move's target";
/// The first joint whose pending reach (`low`, `high`: Status::pending_low and pending_high) lies outside the
/// position limits `limits`: the joint, the pending position past the limit and that limit; none while nothing
/// is pending. A narrowing the pending motion stays within, and any widening, passes.
std::optional<JointBeyond> beyond_pending_reach(std::span<const double> low, std::span<const double> high,
                                                std::span<const ::controller::status::JointLimit> limits) noexcept;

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
/// approach move leaves the arm), under the joint limits `limits` on a generator of cycle time `cycle_time`:
/// the first sample it would refuse. Nothing is checked while `limits` is empty (no limits known yet); a
/// sample of another joint count than `limits` is a fault with BUFFER_RET_INVALID_INPUT.
std::optional<SampleFault> check_replay(std::span<const cmd::motion::TrajectoryPoint> samples,
                                        std::span<const ::controller::status::JointLimit> limits, double cycle_time);

}  // namespace controller::common::motion_checks
