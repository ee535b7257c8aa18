#pragma once
// Realtime threads: a SCHED_FIFO priority for the calling thread and drift-free periodic waits.
//   auto rt = rt_thread::RtThread::create(99);          // inside the thread it paces
//   if (!rt) util::panic(realtime_core::debug(rt.error()));
//   rt->start(std::chrono::milliseconds(1));
//   while (!will_exit::will_exit()) { (void)rt->wait_period(); cycle(); }
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>

namespace realtime_core {

/// Failures of the realtime primitives.
struct ErrorKind {
  enum class Tag : std::uint8_t {
    NotRoot,   ///< a realtime priority was requested but the effective user id is not 0
    NotStart,  ///< wait_period before a period was set
    Unknown,   ///< any other failure of an implementation of RealTime; `code` says which
  };
  Tag tag = Tag::Unknown;
  std::int64_t code = 0;

  static constexpr ErrorKind not_root() noexcept { return {Tag::NotRoot, 0}; }
  static constexpr ErrorKind not_start() noexcept { return {Tag::NotStart, 0}; }
  static constexpr ErrorKind unknown(std::int64_t code) noexcept { return {Tag::Unknown, code}; }
  bool operator==(const ErrorKind&) const = default;
};

/// "NotRoot", "NotStart" or "Unknown(<code>)".
std::string debug(const ErrorKind& e);

/// A periodic realtime thread. Thread: only the thread that owns the object.
class RealTime {
 public:
  virtual ~RealTime() = default;
  /// Sets the period and restarts the deadline at the monotonic now.
  virtual std::expected<void, ErrorKind> start(std::chrono::nanoseconds period) noexcept = 0;
  /// Sleeps until the end of the current period and moves the deadline on by one period.
  virtual std::expected<void, ErrorKind> wait_period() noexcept = 0;
};

}  // namespace realtime_core

namespace rt_thread {

/// The pacing state of the calling thread. Deadlines stay on the grid start + k·period: a thread that is late
/// does not sleep and returns at once from the following waits until it has caught up; no period is skipped.
/// Thread: belongs to the thread that created it. No allocation after create.
class RtThread final : public realtime_core::RealTime {
 public:
  /// Priority 0 leaves the calling thread's scheduling unchanged. Any other priority requires effective user
  /// id 0 (else NotRoot, scheduling untouched) and sets SCHED_FIFO with min(priority, 99); a refusal by the
  /// system is logged at Warn (target "rt_thread") and is not an error. Deadline: now; period: zero.
  static std::expected<RtThread, realtime_core::ErrorKind> create(std::uint8_t priority);

  /// Always succeeds. A negative period counts as zero (not started).
  std::expected<void, realtime_core::ErrorKind> start(std::chrono::nanoseconds period) noexcept override;
  /// NotStart when the period is zero (nothing changes). Sleeps with clock_nanosleep(CLOCK_MONOTONIC,
  /// TIMER_ABSTIME), retrying on EINTR; any other sleep failure takes the panic path.
  std::expected<void, realtime_core::ErrorKind> wait_period() noexcept override;

  /// End of the current period on CLOCK_MONOTONIC.
  const timespec& deadline() const noexcept { return deadline_; }
  std::chrono::nanoseconds period() const noexcept { return period_; }

 private:
  RtThread() noexcept;
  timespec deadline_{};
  std::chrono::nanoseconds period_{0};
};

}  // namespace rt_thread
