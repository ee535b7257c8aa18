#pragma once
// The process clock and a stopwatch.
#include <chrono>
#include <cstdint>

namespace time_clock {
/// Nanoseconds on the monotonic clock since the process clock's reference instant, which the first call in the
/// process takes (exactly once, also under concurrent first calls). Never decreases; 0 on the first call.
/// Thread: any; no allocation, no lock after the first call.
std::uint64_t clock() noexcept;
}  // namespace time_clock

namespace clock_source {
/// The same value as time_clock::clock().
inline std::uint64_t now() noexcept { return time_clock::clock(); }
}  // namespace clock_source

namespace etime {

/// A stopwatch over a nanosecond clock. Used by one thread at a time.
class Etime {
 public:
  using Clock = std::uint64_t (*)() noexcept;

  explicit Etime(Clock clock = &time_clock::clock) noexcept : clock_(clock) {}

  /// Stores the current reading of the clock as the mark.
  void tic() noexcept { mark_ = clock_(); }
  /// Time since the mark (reading minus mark, 0 if the clock reads earlier); the mark is kept.
  std::chrono::nanoseconds toc() const noexcept {
    const std::uint64_t now = clock_();
    if (now <= mark_) return std::chrono::nanoseconds(0);
    const std::uint64_t d = now - mark_;
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
    return std::chrono::nanoseconds(static_cast<std::int64_t>(d > kMax ? kMax : d));
  }
  std::uint64_t mark() const noexcept { return mark_; }

 private:
  Clock clock_;
  std::uint64_t mark_ = 0;
};

}  // namespace etime
