#pragma once
// The motion executor: motion commands (moves, point streams, speed moves, playback, recording, waits, stop,
// skip, settings, kinematic queries) and the motion part of every cycle.
//
// Realtime: tick() never allocates, frees or waits. What the cycle would otherwise do in the motion library
// that plans or frees (re-dispatching deferred moves, queueing a playback sample, clearing the generator,
// dropping a finished playback) is left for after_tick(), which the controller runs right after the cycle,
// before the next queued command, in the order the cycle asked for it. A recording writes its samples into
// storage reserved when it starts. Executing a joint move touches no heap once the thread has queued a move or
// two: its target is cached on plain records, its trajectory reuses the storage of a spent one, the client's pose
// is dropped by after_tick, and a deferred move waits in storage reserved with the executor.
#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "controller/cmd/command.hpp"
#include "controller/cmd/motion.hpp"
#include "controller/cmd/state.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "controller/executor/judging.hpp"
#include "controller/executor/pending_motions.hpp"

namespace controller::executor::motion {

/// A trajectory being recorded. Samples have a fixed layout: the duration (s), then per joint the position,
/// the velocity (PVT, PVAT) and the acceleration (PVAT); the storage for `cap` samples is reserved (and
/// touched) when recording starts, so appending in the cycle never allocates.
class Recording {
 public:
  /// Samples a recording holds by default (at the fastest rate, one sample per 10 ms, about 11 minutes).
  static constexpr std::size_t kDefaultCap = 65536;

  /// Reserves room for `cap` samples (at least 1) of `joints` joints of `kind` (orvik.motion.PvatKind; a kind
  /// outside 0..2 records as PT). Allocates.
  Recording(std::int32_t kind, std::size_t joints, std::size_t cap);
  /// Appends one sample of the first `joints` joint points; false when the storage is full (nothing stored).
  /// Never allocates.
  bool append(std::span<const vqz_joint_point> points, double duration) noexcept;
  /// The API trajectory of the samples. Allocates.
  cmd::motion::Trajectory build() const;

  std::int32_t kind() const noexcept { return kind_; }
  std::size_t size() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return cap_; }
  /// The first sample's duration (s): the sampling interval of the whole recording.
  double interval() const noexcept { return data_[0]; }
  /// The warning that the storage is full has been logged.
  bool full_reported = false;

 private:
  std::int32_t kind_ = 0;
  std::size_t joints_ = 0;
  std::size_t stride_ = 0;
  std::size_t cap_ = 0;
  std::size_t count_ = 0;
  std::vector<double> data_;
};

struct MotionExecutor {
  /// Commands the deferral queue holds; more are refused with MemoryOverflow.
  static constexpr std::size_t kMaxPending = 64;
  /// Targets of executed moves kept for dropping after the next cycle (more are dropped where they run).
  static constexpr std::size_t kSpentTargets = 32;

  /// Entries of the pending motions: the generator's buffer (32), the deferral queue and a playback, with room to
  /// spare for a toward move retargeted many times within one cycle.
  static constexpr std::size_t kPendingEntries = 2 * (32 + kMaxPending + 1);

  /// Reserves the room of the spent targets and of the pending motions. Allocates.
  MotionExecutor();

  /// Motion is queued: the generator holds motion (its buffer is not empty or a motion id is not finished, paused
  /// or not), a move is being judged or deferred, a playback is under way, or a move of no length waits for those
  /// before it. A wait for every queued motion (wait_move with 0) ends only once none is.
  bool motion_queued(common::context::Context& ctx) const noexcept;

  /// A motion is pending: the generator holds motion (its buffer is not empty or a motion id is not finished,
  /// paused or not: a paused motion resumes), a move is deferred, a playback is under way, a move of no length
  /// waits for those before it, a stop or skip is still ramping the arm down, or teach mode or force mode is
  /// active.
  ///
  /// What each setting may do while a motion is pending (the one list; the rules for limits are in
  /// controller/common/motion_checks.hpp, which the robot handle asks of the newest snapshot):
  ///  - a new tool (Tcp) and new DH parameters (SetDH): refused with Moving;
  ///  - teach mode and force mode: not started (Moving);
  ///  - joint position limits: refused (BeyondLimit) when the pending reach lies beyond them, a narrowing toward
  ///    an unconstrained speed move included; a widening is taken;
  ///  - joint and Cartesian speed and acceleration limits: refused (BelowPlanned) when lowered below what a
  ///    pending motion was planned with; at or above it they are taken.
  bool motion_pending(common::context::Context& ctx) const noexcept;
  /// ArmDisable when the arm is not ready to move; Moving while a motion is pending.
  std::optional<cmd::state::CmdError> assert_nothing_pending(common::context::Context& ctx) const noexcept;
  /// The entries of the pending motions; the status record's pending fields are published from them.
  PendingMotions pending_motions{kPendingEntries};

  /// Moves held back by the deferral rule, re-dispatched between cycles; room for kMaxPending is reserved.
  boost::circular_buffer<cmd::command::Command> pending{kMaxPending};

  /// The judging of paths between cycles: the move being judged, the gap's budget and the refusals at the take.
  Judging judging;
  /// Sends on the deferred moves, in order, while nothing holds them back (a playback, a move being judged, a
  /// nearly full buffer). Between cycles.
  void redispatch(common::context::Context& ctx, common::monitor::Monitor& monitor);
  /// The trajectory being recorded.
  std::optional<Recording> recording;
  /// Samples a new recording may hold.
  std::size_t record_cap = Recording::kDefaultCap;
  /// Control cycles between two samples of the recording, and those run since its last sample. A sample's
  /// duration is the cycles it spans times the cycle time: the generator advances the arm by one cycle per
  /// cycle run, however late the cycle comes, so the duration matches the motion the sample holds.
  std::uint32_t record_every = 1;
  std::uint32_t record_cycles = 0;
  /// The trajectory being played back, the next entry to queue and the motion id of its samples.
  std::optional<cmd::motion::Trajectory> playing;
  std::size_t play_index = 0;
  std::uint32_t play_id = 0;
  bool motion_limit_enabled = true;
  bool collision_enabled = true;
  /// A joint command was refused (too fast, or a step too long for one cycle): no set-point is commanded until
  /// the generator has come to rest, so the stop starts from the last command sent.
  bool cmd_held = false;
  /// The newest move the generator ignored for having no length: it counts as done once the moves queued
  /// before it are (the cycle then makes it the running and done motion).
  std::optional<std::uint32_t> zero_move;

  /// The targets of the moves executed since the last cycle. A client's pose holds memory of the client's
  /// thread: it is moved here (which frees nothing) and dropped by after_tick, not while its command executes.
  std::vector<cmd::motion::MoveKind> spent_targets;
  /// The samples of replays done with (played, stopped or refused), freed by after_tick a few thousand at a time:
  /// the largest replay's samples, freed at once, would take milliseconds of one cycle's room. Room for
  /// kSpentReplays is reserved; beyond it a replay's samples are freed at once.
  static constexpr std::size_t kSpentReplays = 4;
  static constexpr std::size_t kSamplesFreedPerCycle = 2048;
  std::vector<std::vector<cmd::motion::TrajectoryPoint>> spent_samples;
  /// Hands `samples` to after_tick to free (never allocates).
  void retire(std::vector<cmd::motion::TrajectoryPoint>&& samples) noexcept;
  /// Hands the target of move `c` (a Move command), once done with, to after_tick to drop (never allocates).
  void retire_target(cmd::command::Command& c) noexcept;

  /// Work the cycle left for after_tick.
  struct AfterTick {
    bool skip_cleanup = false;   ///< a skip ramped the arm down: clear the generator
    bool drop_waiting = false;   ///< a stop ended the playback and the deferred moves
  } after;

  /// A stop takes everything waiting: the playback ends and every deferred move fails with Stopped, so that
  /// nothing queued or waiting before the stop moves the arm after it. Between cycles (frees).
  void drop_waiting(common::context::Context& ctx);

  /// Executes one MotionCmd (between cycles). The one judge of a motion's target against the joint position
  /// limits in force, wherever the motion waited before it came: a target beyond them (a joint target, a circle's
  /// joint via point or end, a point, a playback's sample; the joint solution of a Cartesian target once solved) is
  /// refused with BeyondLimit before an id is answered or anything is queued; a move deferred behind a playback or
  /// a full buffer is judged as it comes and again when it is dispatched. A replay is judged by the summary of its
  /// samples made where it was received (cmd::motion::ReplaySummary), made here only when it comes without one.
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
  /// The motion part of one cycle. Never allocates, frees or waits.
  void tick(common::context::Context& ctx, common::monitor::Monitor& monitor) noexcept;
  /// The motion work that plans, allocates or frees (re-dispatching deferred moves, queueing a playback sample,
  /// dropping finished trajectories and spent move targets): run right after the cycle, before the next queued
  /// command. It also clears
  /// the generator that the motor step found left with motion on an arm not ready to move
  /// (motion_left_unready, controller/executor/motion_ops.hpp).
  void after_tick(common::context::Context& ctx, common::monitor::Monitor& monitor);

  /// exec's work on `c`, which it may move away (deferred).
  void exec_taken(cmd::command::Command& c, common::context::Context& ctx, common::monitor::Monitor& monitor);
  /// The motion gate, the motion step and the joint-limit watch of one cycle (part of tick). Never allocates,
  /// frees or waits.
  void motion_step(common::context::Context& ctx) noexcept;
  /// Ends the playback: what it queued stays the generator's. Between cycles (frees).
  void end_playing(common::context::Context& ctx) noexcept;

  /// A playback of motion `id` is under way (its motion is not done until the playback has ended).
  bool playing_id(std::uint32_t id) const noexcept { return playing.has_value() && play_id == id; }
};

}  // namespace controller::executor::motion
