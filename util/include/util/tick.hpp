#pragma once
// The tick: the cycle pulse from a realtime bus thread (producer) to the controller thread of the same robot
// (consumer). Pulses carry process-clock stamps; pulses that arrive while the consumer is busy collapse into
// one, and a pulse not newer than the last one taken is refused. The producer never blocks and never allocates.
//   bus thread:    if (auto r = tick.tick(clock_source::now()); !r) util::log::warn(..., "tick fail: {}", display(r.error()));
//   plain thread:  const std::uint64_t stamp = tick.wait();
//   tick or more:  register a util::wake::Doorbell through poll() (see util/wake.hpp)
//   coroutine:     see util/tick_async.hpp
// The only lock word shared by the two sides is the waker cell's; the producer only ever tries it and never
// waits for it, so a consumer of lower priority that holds it cannot stall the bus thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "util/wake.hpp"

namespace util::tick {

enum class TickError : std::uint8_t {
  Outdated,  ///< the consumer has already taken a pulse at least as new
  NoWaker,   ///< nobody was waiting; the pulse is kept and a usage measurement was requested
};

/// "Outdated" or "No Waker".
constexpr std::string_view display(TickError e) noexcept {
  switch (e) {
    case TickError::Outdated: return "Outdated";
    case TickError::NoWaker: return "No Waker";
  }
  return "Unknown";
}

/// Wakes a waiting consumer. wake() runs on the producer's (realtime) thread: it must not block, allocate or
/// throw.
using Waker = util::wake::Waker;

namespace detail {
struct TickState;
struct Access;
}

/// Copies share one state: keep one in the bus thread and one in the controller.
class Tick {
 public:
  /// consumed = latest = 0, no waker. Allocates.
  Tick();

  /// Producer. Outdated when consumed >= stamp (nothing changes); otherwise latest = stamp and the registered
  /// waker is taken out and woken, or, when there is none, util::sys::log_usage() is requested and NoWaker is
  /// returned (the pulse is kept). When the consumer is registering its waker at that very moment, nothing is
  /// woken and the pulse succeeds: the consumer reads latest after registering, so it takes the pulse anyway.
  /// Thread: the bus thread (one producer). Never waits (the waker cell's lock word is only tried), never
  /// allocates. The last reference to a waker its consumer has dropped may be released here.
  std::expected<void, TickError> tick(std::uint64_t stamp) noexcept;

  /// Consumer, one poll: registers `waker` (replacing the previous one, on every poll), then, when latest is
  /// newer than consumed, takes it (consumed = latest) and returns it; else nullopt (pending).
  /// Thread: the consumer (one at a time). No allocation; it may spin while the producer holds the waker cell,
  /// which the producer does for a few instructions and without ever waiting.
  std::optional<std::uint64_t> poll(const std::shared_ptr<Waker>& waker) noexcept;

  /// Consumer on a plain thread: blocks until a pulse newer than the last taken is there, takes it and returns
  /// its stamp.
  std::uint64_t wait() noexcept;
  /// As wait(), giving up after `timeout` (nullopt, nothing taken).
  std::optional<std::uint64_t> wait_for(std::chrono::nanoseconds timeout) noexcept;

  std::uint64_t consumed() const noexcept;
  std::uint64_t latest() const noexcept;

 private:
  friend class AsyncTick;
  friend struct detail::Access;
  std::shared_ptr<detail::TickState> s_;
};

}  // namespace util::tick
