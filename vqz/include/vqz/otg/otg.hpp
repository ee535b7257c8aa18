#pragma once
// Jerk-limited online trajectory generation for several joints.
//
// `calculate` plans, for every joint, the time-optimal third-order profile from an arbitrary current
// state (position, velocity, acceleration) to a target position at rest, then stretches the faster
// joints so that all of them arrive together at the slowest joint's minimal duration (a joint can take
// any duration from its own minimum on). The trajectory is sampled with `Trajectory::at_time`.
//
// A start state beyond the limits (|acceleration| above the maximum, or a velocity that cannot be kept
// within the maximum, such as one that would pass it before the acceleration can be taken away) is
// first braked back into the limits at full jerk; from there on the trajectory keeps
// |velocity| <= max_velocity and |acceleration| <= max_acceleration, and is time-optimal given that
// brake. |jerk| <= max_jerk everywhere.
//
// Units: any consistent set, e.g. rad, rad/s, rad/s^2, rad/s^3 and seconds.
// Storage is fixed (kMaxDofs joints); nothing allocates and nothing throws. Input, Trajectory and the
// functions below may be used from the realtime loop. One Trajectory belongs to one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace vqz::otg {

/// Most joints one calculation can carry.
inline constexpr std::size_t kMaxDofs = 16;

using DofArray = std::array<double, kMaxDofs>;

/// What one calculation starts from and heads for. Only the first `dofs` entries of each array are read.
struct Input {
  std::size_t dofs = 0;  ///< joints in use, 1..kMaxDofs
  DofArray current_position{};
  DofArray current_velocity{};
  DofArray current_acceleration{};
  DofArray target_position{};
  DofArray target_velocity{};      ///< must be 0: targets are reached at rest
  DofArray target_acceleration{};  ///< must be 0
  DofArray max_velocity{};         ///< > 0, finite
  DofArray max_acceleration{};     ///< > 0, finite
  DofArray max_jerk{};             ///< > 0, finite

  bool operator==(const Input&) const = default;
};

enum class Error : std::uint8_t {
  InvalidDofs = 1,   ///< dofs is 0 or above kMaxDofs
  NonFiniteInput,    ///< a current or target value is NaN or infinite
  InvalidLimit,      ///< a maximum is not finite or not above 0
  TargetNotAtRest,   ///< a target velocity or acceleration is not 0
  DurationOverflow,  ///< the plan would not fit in finite numbers (limits far too small for the distance)
};

constexpr std::string_view display(Error e) noexcept {
  switch (e) {
    case Error::InvalidDofs: return "invalid number of joints";
    case Error::NonFiniteInput: return "input is not finite";
    case Error::InvalidLimit: return "invalid limit";
    case Error::TargetNotAtRest: return "target velocity or acceleration is not zero";
    case Error::DurationOverflow: return "trajectory duration overflow";
  }
  return "unknown";
}

/// The planned trajectory of all joints. Trivially copyable; default-constructed it has no joints.
class Trajectory {
 public:
  /// Most constant-jerk pieces of one joint: the acceleration brake, then up to ten where a joint
  /// slowed down to the common duration mixes two profiles (seven pieces and three).
  static constexpr std::size_t kMaxPieces = 12;

  std::size_t dofs() const noexcept { return dofs_; }
  /// Time (s) until every joint stands at its target.
  double duration() const noexcept { return duration_; }

  /// Samples the trajectory at time `t` (s since the calculation's current state). `t` is clamped to
  /// [0, duration]: before 0 the current state, after the end the target at rest (exactly).
  /// Each span that is not empty must hold at least dofs() values; only those are written.
  void at_time(double t, std::span<double> position, std::span<double> velocity = {},
               std::span<double> acceleration = {}) const noexcept;

  /// One joint's constant-jerk pieces: piece i starts at `start[i]` with the given state.
  struct JointProfile {
    std::uint8_t pieces = 0;
    std::array<double, kMaxPieces> start{};
    std::array<double, kMaxPieces> p{}, v{}, a{}, j{};
    double end = 0.0;     ///< time at which this joint reaches its target
    double target = 0.0;  ///< target position
  };
  const JointProfile& joint(std::size_t i) const noexcept { return joints_[i]; }

 private:
  friend std::expected<void, Error> calculate(const Input& in, Trajectory& out) noexcept;

  std::array<JointProfile, kMaxDofs> joints_{};
  std::size_t dofs_ = 0;
  double duration_ = 0.0;
};

/// Plans a synchronised trajectory for `in`. On success `out` holds it; on error `out` is unchanged.
/// Bounded work (no unbounded iteration), no allocation, no throw.
std::expected<void, Error> calculate(const Input& in, Trajectory& out) noexcept;

}  // namespace vqz::otg
