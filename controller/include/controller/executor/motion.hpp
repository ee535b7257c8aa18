#pragma once
// The motion executor: motion commands (moves, point streams, speed moves, playback, recording, waits, stop,
// skip, settings, kinematic queries) and the motion part of every cycle.
#include <cstdint>
#include <deque>
#include <optional>

#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "orvik/motion.pb.h"

namespace controller::executor::motion {

struct MotionExecutor {
  /// Moves held back by the deferral rule, re-dispatched between cycles.
  std::deque<cmd::command::Command> pending;
  /// The trajectory being recorded / played back.
  std::optional<orvik::motion::Trajectory> recording;
  std::optional<orvik::motion::Trajectory> playing;
  std::uint64_t record_last_ms = 0;
  std::size_t play_index = 0;
  std::uint32_t play_id = 0;
  bool motion_limit_enabled = true;
  bool collision_enabled = true;

  /// Executes one MotionCmd (between cycles).
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
  /// The motion part of one cycle. Never allocates, frees or waits.
  void tick(common::context::Context& ctx, common::monitor::Monitor& monitor) noexcept;
  /// The motion work that plans, allocates or frees (re-dispatching deferred moves, queueing a playback sample,
  /// dropping finished trajectories): run right after the cycle, before the next queued command.
  void after_tick(common::context::Context& ctx, common::monitor::Monitor& monitor);
};

}  // namespace controller::executor::motion
