#pragma once
// The monitor of pending commands. An executor that accepts a command whose completion lies in the future writes
// Running and hands the command's state sender, a completion test and a time-out to the monitor; at the start of
// every cycle Monitor::check runs every pending test (newest first) and finishes each command with Success (or the
// outcome its test gives), or with Faild(Timeout) once its deadline has passed. A timed pause (clock_ms < pause_until with `paused` set)
// freezes all deadlines; completion tests keep running while paused, and so does the settle time of a delayed
// success (push_success): a setting taken while the arm is paused is answered, not held until it resumes.
//
// Realtime: items live in a fixed pool of kCapacity entries; a completion test is a small trivially copyable
// callable stored inline (no heap); check() never allocates, frees or waits. A finished item's sender (whose
// drop may free the state cell) is parked with its outcome in a retire ring; deliver() writes the outcomes once the
// cycle's status snapshot is published (whoever an outcome wakes sees that snapshot or a newer one), and retire()
// empties the ring between cycles.
//   monitor.push(cmd.take_sender(), [target](Context& c, bool) { return c.st().vel_scale == target; }, 100);
//   monitor.push_success(cmd.take_sender(), 10);
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "controller/cmd/state.hpp"

namespace controller::common::context {
struct Context;
}

namespace controller::common::monitor {

using context::Context;

/// Bytes a completion test may hold.
inline constexpr std::size_t kTestBytes = 128;
/// A deadline that never passes.
inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

/// A completion test: (context, expired) -> complete, or -> the outcome (a CmdState: Init while not complete, else
/// what the command ends with, Faild included). Holds any trivially copyable callable of at most kTestBytes bytes in
/// place.
class Test {
 public:
  Test() noexcept = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Test> && (std::is_invocable_r_v<bool, F&, Context&, bool> ||
                                                        std::is_invocable_r_v<cmd::state::CmdState, F&, Context&, bool>))
  Test(F f) noexcept {  // NOLINT: implicit on purpose
    static_assert(std::is_trivially_copyable_v<F>, "completion tests are copied as bytes and never freed");
    static_assert(sizeof(F) <= kTestBytes, "completion test too large");
    static_assert(alignof(F) <= alignof(std::max_align_t));
    ::new (static_cast<void*>(buf_)) F(f);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Context&, bool>, cmd::state::CmdState>) {
      call_ = [](void* p, Context& c, bool expired) { return (*static_cast<F*>(p))(c, expired); };
    } else {
      call_ = [](void* p, Context& c, bool expired) {
        return (*static_cast<F*>(p))(c, expired) ? cmd::state::CmdState::success() : cmd::state::CmdState::init();
      };
    }
  }
  explicit operator bool() const noexcept { return call_ != nullptr; }
  /// The outcome: Init while the command is not complete.
  cmd::state::CmdState operator()(Context& c, bool expired) { return call_(buf_, c, expired); }

 private:
  alignas(std::max_align_t) unsigned char buf_[kTestBytes] = {};
  cmd::state::CmdState (*call_)(void*, Context&, bool) = nullptr;
};

/// One pending command.
struct MonitorItem {
  Test test;
  std::optional<cmd::state::CmdStateSender> sender;  ///< none: the item finishes silently
  std::uint64_t deadline = kNever;                   ///< process-clock ms; kNever never expires
  bool wait_only = false;  ///< a wait that does nothing but report: it leaves once nobody listens
  bool settles = false;    ///< a delayed success: its delay runs on through a pause
};

class Monitor {
 public:
  /// Pending items at one time.
  static constexpr std::size_t kCapacity = 256;
  /// Items that waits (push_wait) never take: commands that act (a stop above all) always find room, however many
  /// clients wait.
  static constexpr std::size_t kActionReserve = 16;
  using Clock = std::uint64_t (*)() noexcept;

  /// `clock_ns` gives the process clock in nanoseconds (deadlines are taken from it at push time).
  explicit Monitor(Clock clock_ns = nullptr) noexcept;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  /// Drops every pending item: each unfinished command becomes Ignored.
  ~Monitor();

  /// Appends an item with deadline = now + timeout_ms (saturating; kNever: no deadline). When the pool is full
  /// the command fails at once with Faild(MemoryOverflow) and false is returned. Thread: the controller thread,
  /// between cycles.
  bool push(cmd::state::CmdStateSender sender, Test test, std::uint64_t timeout_ms);
  /// An item without a sender (finishes silently).
  bool push_silent(Test test, std::uint64_t timeout_ms);
  /// An item that only waits for `test` on behalf of its caller (a wait for a motion or for room in the motion
  /// buffer): it fails with Faild(MemoryOverflow) beyond kCapacity - kActionReserve items, and leaves the pool at
  /// the next check once its command's every receiver is gone (its caller left), so waits of gone callers hold
  /// no room.
  bool push_wait(cmd::state::CmdStateSender sender, Test test, std::uint64_t timeout_ms);
  /// Succeeds at the first check after `delay_ms` has passed (the test returns the expiry flag).
  bool push_success(cmd::state::CmdStateSender sender, std::uint64_t delay_ms);

  /// Once per cycle, right after clock_ms is set: freezes or shifts deadlines around a pause, then visits every
  /// item newest first; a true test finishes it with Success (a test giving an outcome, with that outcome), an
  /// expired one with Faild(Timeout), a wait nobody
  /// listens to any more leaves without a state; finished items leave the pool (the last item moves into the gap)
  /// and their senders go with their outcomes to the retire ring. Never allocates, frees or waits.
  void check(Context& ctx) noexcept;

  /// Writes the outcomes parked by check (each once). Thread: the controller thread, at the end of the cycle,
  /// after its status is published. Never allocates, frees or waits.
  void deliver() noexcept;
  /// Writes outcomes not yet delivered, then drops the parked senders (may free state cells). Thread: the
  /// controller thread, between cycles.
  void retire() noexcept;

  std::size_t size() const noexcept { return count_; }
  const MonitorItem& item(std::size_t i) const noexcept { return items_[i]; }
  /// 0 when no pause is under way.
  std::uint64_t pause_start() const noexcept { return pause_start_; }
  /// The monitor's clock in milliseconds.
  std::uint64_t now_ms() const noexcept;

 private:
  bool add(std::optional<cmd::state::CmdStateSender> sender, Test test, std::uint64_t timeout_ms,
           bool wait_only = false, bool settles = false);
  void finish(std::size_t i, std::optional<cmd::state::CmdState> outcome) noexcept;

  Clock clock_;
  std::array<MonitorItem, kCapacity> items_{};
  std::size_t count_ = 0;
  std::uint64_t pause_start_ = 0;
  std::array<std::optional<cmd::state::CmdStateSender>, kCapacity> retired_{};
  std::array<std::optional<cmd::state::CmdState>, kCapacity> outcomes_{};
  std::size_t retired_count_ = 0;
};

}  // namespace controller::common::monitor
