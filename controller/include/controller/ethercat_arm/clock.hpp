#pragma once
// The bus's source of monotonic nanoseconds: the process clock on the robot, a clock moved by hand in tests.
#include <cstdint>

namespace controller::ethercat_arm::rtdm {

/// A source of monotonic nanoseconds: the process clock, or a clock that tests move by hand. Copyable, cheap,
/// callable from any thread.
class Clock {
 public:
  using Fn = std::uint64_t (*)(const void* ctx) noexcept;
  /// The process clock (clock_source::now).
  static Clock process() noexcept;
  constexpr Clock(Fn fn, const void* ctx) noexcept : fn_(fn), ctx_(ctx) {}
  std::uint64_t now() const noexcept { return fn_(ctx_); }

 private:
  Fn fn_;
  const void* ctx_;
};

/// A clock that only moves when told to. Must outlive the Clock values it hands out.
class ManualClock {
 public:
  explicit ManualClock(std::uint64_t start_ns = 0) noexcept : now_(start_ns) {}
  std::uint64_t now() const noexcept { return now_; }
  void set(std::uint64_t ns) noexcept { now_ = ns; }
  void advance(std::uint64_t ns) noexcept { now_ += ns; }
  Clock clock() const noexcept {
    return Clock([](const void* c) noexcept { return static_cast<const ManualClock*>(c)->now_; }, this);
  }

 private:
  std::uint64_t now_;
};

}  // namespace controller::ethercat_arm::rtdm
