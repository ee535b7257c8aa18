/*
 * Gives the nanoseconds of monotonic time passed since the first call of clock().
 */
#include "util/clock.hpp"

#include <ctime>

namespace time_clock {
namespace {
std::uint64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace

std::uint64_t clock() noexcept {
  static const std::uint64_t reference = monotonic_ns();
  const std::uint64_t now = monotonic_ns();
  // Without the comparison, a smaller now would wrap to a huge unsigned value.
  return now > reference ? now - reference : 0;
}

}  // namespace time_clock
