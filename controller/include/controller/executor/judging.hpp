#pragma once
// The controller's half of the judgement of a path (the generator's walks it, vqz_tg.h: sliced judging): the move
// held while its path is judged, the time each gap between two cycles gives the judging, the answer of a move once
// its path is decided, and the moves the generator refused when it took them (and the replays it refused a sample
// of).
// Thread: the controller thread, between cycles (longest() from any thread). Allocates only at construction; the
// calls the cycle makes (begin_gap, holds, refused_when_taken, the replay's refusal) never allocate, free or wait.
#include <atomic>
#include <cstdint>
#include <optional>

#include "controller/cmd/command.hpp"
#include "controller/cmd/state.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "controller/executor/pending_motions.hpp"
#include "controller/executor/refused_moves.hpp"
#include "controller/status/status.hpp"
#include "util/tick.hpp"
#include "vqz/vqz_tg.h"

namespace controller::executor::motion {

struct MotionExecutor;

/// The caches a move takes its target into (the end of everything queued, the tool and flange poses there), kept
/// to be put back when the generator refuses the move's path.
struct KeptTarget {
  status::JointList joints;
  status::CartesianPose tcp, flange;
  explicit KeptTarget(const common::context::Context& ctx) noexcept;
  void restore(common::context::Context& ctx) const noexcept;
};

/// The judging of the moves whose path the generator walks in slices between cycles. A move being judged for
/// queueing is held here, its command answered once the judgement is decided (its state stays Init until then);
/// moves that come meanwhile wait behind it (deferred). It is pending: its entry is among the pending motions (at the
/// Deferred stage) from its queueing call on, so a speed or acceleration limit it was planned with is not lowered
/// under it (BelowPlanned), and a position limit set meanwhile is taken and judged from where its walk is (the
/// generator neither plans it again nor walks it again). A move queued behind one whose end was not known is judged
/// when the generator takes it, the arm holding meanwhile; a refusal there is kept for every wait that comes later,
/// and so is the refusal of a replay's sample, once the replay is done.
class Judging {
 public:
  /// The time the generator's judging may take between two cycles, measured on the judging clock: a gap of the
  /// 10 ms cycle keeps the rest for the commands and the work after the cycle.
  static constexpr std::uint64_t kBudgetNs = 3'000'000;
  /// The part of that budget judging keeps in every gap whatever commands wait: only once it is spent does a command
  /// waiting go first, so that a steady stream of commands from other clients delays a judgement, never starves it.
  static constexpr std::uint64_t kShareNs = 1'000'000;
  /// Poses judged between two looks at the clock and at what is more urgent (some 40 us in the release build).
  static constexpr std::uint32_t kStep = 16;
  /// A monotonic clock in ns.
  using Clock = std::uint64_t (*)() noexcept;

  /// What ends the judging of a gap before its budget is spent: a cycle due (the tick always first), or a command
  /// waiting once the gap's share is spent (commands then go before judging, which goes on after them). Either may
  /// be absent.
  struct Urgent {
    const util::tick::Tick* tick = nullptr;
    const cmd::command::CmdChannel* commands = nullptr;
    bool cycle_due() const noexcept;
    bool command_waiting() const noexcept;
  };

  /// Judging measured on the steady clock; reserves the room of the refusals. Allocates.
  Judging();
  Judging(const Judging&) = delete;
  Judging& operator=(const Judging&) = delete;

  // The move being judged for queueing.

  /// Answers move `c` of executor `ex`, which the generator answered `r` with verdict `v` (vqz_tg.h, Queueing): the
  /// caches the move took its target into are put back (`kept`) unless it was queued; a path refused for a position
  /// or a speed is refused in the robot handle's words, with nothing queued, so the watches never end a motion the
  /// controller took; one without a solution, or too long to judge, as the generator's error. A path it took widens
  /// the move's pending reach (`entry`) to what it passes, and a Cartesian move (`end_what` given: what a refusal
  /// names where the path ends) ends where its walk ended: the caches of the end of the queue take those joints.
  /// When the generator judges the path in slices (BUFFER_RET_JUDGING) the move is held until the judgement is
  /// decided (judge): its state stays Init, so the robot handle answers its caller only then.
  void answer_move(MotionExecutor& ex, cmd::command::Command& c, common::context::Context& ctx,
                   common::monitor::Monitor& monitor, std::int32_t r, const vqz_tg_verdict& v, const char* prefix,
                   const char* text, const KeptTarget& kept, PendingMotions::Entry entry,
                   const char* end_what = nullptr);
  /// A move is being judged for queueing (held here).
  bool holds() const noexcept { return held_.has_value(); }
  /// Drops the move being judged, failing its command with `e`, the caches as they were before it.
  void drop(MotionExecutor& ex, common::context::Context& ctx, const cmd::state::CmdError& e);

  /// Walks the moves being judged on while the gap's budget lasts and nothing is more urgent, answers each once
  /// decided and sends on the moves of `ex` that waited behind it. Between cycles.
  void judge(MotionExecutor& ex, common::context::Context& ctx, common::monitor::Monitor& monitor,
             const Urgent& urgent);
  /// The same with nothing more urgent: until the gap's budget is spent.
  void judge(MotionExecutor& ex, common::context::Context& ctx, common::monitor::Monitor& monitor);

  // The gap's budget.

  /// A cycle ran: the next gap judges within a budget of its own.
  void begin_gap() noexcept { spent_ = 0; }
  /// The time judging took since the last cycle (ns).
  std::uint64_t spent() const noexcept { return spent_; }
  /// The most time judging took between two cycles so far (ns), for whoever measures it: any thread may read it.
  std::uint64_t longest() const noexcept { return longest_.load(std::memory_order_relaxed); }
  /// Measures judging on `clock` (a test's own).
  void set_clock(Clock clock) noexcept { clock_ = clock; }

  // The refusals at the take.

  /// Motion `id` was queued (the newest id): refusals a quarter of the id circle behind it are forgotten.
  void note_queued(std::uint32_t id) noexcept;
  /// How motion `id` failed when it was taken (its own refusal, or Stopped behind it), or as a replay whose sample
  /// the generator refused once its motion was done (replay_done); none when it did not.
  std::optional<cmd::state::CmdError> refused_when_taken(std::uint32_t id) const noexcept;

  // The samples of a replay the generator refused.

  /// The generator refused a sample of the replay of motion `id` with `e` (the sample is skipped, the replay goes
  /// on). The first refusal of a replay is its answer once it is done (sample_refused, then replay_done); a replay
  /// whose refusal is still held when another replay's sample is refused has it kept at once.
  void sample_refused(std::uint32_t id, const cmd::state::CmdError& e) noexcept;
  /// The replay whose sample was refused, while its answer is held here (until replay_done).
  std::optional<std::uint32_t> refused_replay() const noexcept;
  /// The held refusal of the replay of motion `id`; none for any other id.
  std::optional<cmd::state::CmdError> replay_refusal(std::uint32_t id) const noexcept;
  /// The replay whose refusal is held has ended and its motion is done: its refusal is kept with the refusals at
  /// the take (in the order of their ids), for every wait that comes later.
  void replay_done() noexcept;

 private:
  /// The move being judged: its command and what its answer needs once the judgement is decided.
  struct Held {
    cmd::command::Command command;
    KeptTarget kept;  ///< the caches of the queue's end before the move took its target
    const char* prefix = "";
    const char* text = "";
    const char* end_what = nullptr;  ///< what a refusal names where the path ends (a Cartesian target)
    PendingMotions::Entry entry;     ///< what it reaches before its path is taken in
  };

  /// A move queued behind one whose end was not known, judged when it was taken (the generator held the arm):
  /// cleared, its pending reach takes in what it reaches; refused (`code`), the generator discarded it and what was
  /// queued behind it, and their commands fail (refused_when_taken), what waits in `ex` as at a stop.
  void judged_when_taken(MotionExecutor& ex, common::context::Context& ctx, std::int32_t code,
                         const vqz_tg_verdict& v);

  std::optional<Held> held_;
  Clock clock_;
  std::uint64_t spent_ = 0;
  /// Written by the controller thread only.
  std::atomic<std::uint64_t> longest_{0};
  /// The motions refused when taken, each with the ids queued behind it then: they fail, it with its refusal, the
  /// rest with Stopped, for every wait that comes later (a later refusal or move changes none of them).
  RefusedMoves refused_;
  /// The id of the motion queued last.
  std::uint32_t last_queued_ = 0;
  /// A replay whose sample the generator refused, and its first refusal, until its motion is done.
  struct ReplayRefusal {
    std::uint32_t id = 0;
    cmd::state::CmdError error{};
  };
  std::optional<ReplayRefusal> replay_;
};

}  // namespace controller::executor::motion
