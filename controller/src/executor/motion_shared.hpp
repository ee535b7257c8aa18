#pragma once
// What the motion executor's sources share: their log target, the margin of the joint-limit checks, the time a
// setting takes to report success, and the answers to a move's queueing that the judging of its path gives too.
#include <cstdint>
#include <numbers>
#include <string_view>

#include "controller/cmd/command.hpp"
#include "controller/cmd/state.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "controller/executor/pending_motions.hpp"

namespace controller::executor::motion {
struct MotionExecutor;
}

namespace controller::executor::motion::shared {

inline constexpr std::string_view kTarget = "controller::executor::motion";
/// Margin of the joint-limit checks: 91 counts of the joint encoder (about 0.5 degrees).
inline constexpr double kLimitMargin = 91.0 * std::numbers::pi / 32768.0;
inline constexpr std::uint64_t kSettled = 10;  ///< ms before a setting reports success
/// What a refusal of a circle by angle whose arc ends beyond the limits names: told from a target given by its
/// address (one object however many sources name it).
inline constexpr char kArcEnd[] = "the arc's end";

/// Fails `c` with `e`, a target beyond the joint position limits, and logs it in the robot handle's words.
void refuse_beyond(cmd::command::Command& c, const cmd::state::CmdError& e);
/// The outcome of queueing move `c` of `ex`, which the generator answered `r`: registered (`entry`, what it reaches
/// and was planned with, joins the pending motions; it completes when done, or fails when refused at its take),
/// ignored by the library (a success: a move of no length, done as soon as what was queued before it is), or refused
/// (logged with `prefix`, failed as KdlErr(`text`, r)).
void answer_queued(MotionExecutor& ex, cmd::command::Command& c, common::context::Context& ctx,
                   common::monitor::Monitor& monitor, std::int32_t r, std::string_view prefix, const char* text,
                   const PendingMotions::Entry& entry);

}  // namespace controller::executor::motion::shared
