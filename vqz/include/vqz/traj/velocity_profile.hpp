#pragma once
// One-dimensional velocity profiles: how a path parameter s evolves with time.
// Evaluation (getState, getDuration) is allocation-free and never throws; it may run in the control cycle.

namespace orvik {

class VelocityProfile {
 public:
  virtual ~VelocityProfile() = default;
};

/// A profile that moves s from a start state to an end state.
class TimeBasedVelocityProfile : public VelocityProfile {
 public:
  /// Position, velocity, acceleration and jerk of s (path unit, per s, per s^2, per s^3).
  struct TBVState {
    double position = 0.0;
    double velocity = 0.0;
    double acceleration = 0.0;
    double jerk = 0.0;
  };
  /// Maximum magnitudes of velocity, acceleration and jerk; all positive.
  struct TBVLimit {
    double velocity = 0.0;
    double acceleration = 0.0;
    double jerk = 0.0;
  };

  ~TimeBasedVelocityProfile() override = default;
  virtual void setProfile(const TBVState& start, const TBVState& end) noexcept = 0;
  virtual void setLimit(const TBVLimit& limit) noexcept = 0;
  /// Duration in seconds.
  virtual double getDuration() const noexcept = 0;
  /// State at time t (s); t is clamped to [0, duration].
  virtual TBVState getState(double t) const noexcept = 0;
  /// The limit as last set.
  virtual TBVLimit getTBVLimit() const noexcept = 0;
  /// A limit that stretches the profile to last `T`; the current limit when it cannot.
  virtual TBVLimit computeLimitByTime(double T) const noexcept = 0;
  /// Time at which the final deceleration begins.
  virtual double getFinalDecTime() const noexcept = 0;
};

/// A profile that ramps the path speed to a target and holds it until a stop is planned.
class TimeBasedVelTargetProfile : public VelocityProfile {
 public:
  /// Velocity, acceleration and jerk of s.
  struct State {
    double velocity = 0.0;
    double acceleration = 0.0;
    double jerk = 0.0;
  };
  struct Limit {
    double velocity = 0.0;
    double acceleration = 0.0;
    double jerk = 0.0;
  };

  ~TimeBasedVelTargetProfile() override = default;
  /// Plans the ramp from rest to `target.velocity`; a `time` above 0.001 s bounds the ramp's duration.
  virtual void setProfile(const State& target, double time) noexcept = 0;
  /// Call before setProfile.
  virtual void setLimit(const Limit& limit) noexcept = 0;
  /// End of the ramp (no stop planned) or time of standstill (stop planned).
  virtual double getDuration() const noexcept = 0;
  virtual State getState(double t) const noexcept = 0;
  virtual Limit getLimit() const noexcept = 0;
  /// Path distance still travelled when a stop is commanded at time t.
  virtual double computeStopDistance(double t) const noexcept = 0;
  /// Plans the stop to begin at time t (ignored for t < 0).
  virtual void setStopTimePoint(double t) noexcept = 0;
  virtual bool willStop() const noexcept = 0;
};

}  // namespace orvik
