#pragma once
// Path speed of a speed move: a jerk-limited ramp from rest to a target speed (stage 1), constant speed,
// and, once a stop time point is set, a jerk-limited ramp to rest (stage 2).
#include "vqz/traj/velocity_profile.hpp"

namespace orvik {

/// Preconditions (checked by the pre-processor): acceleration and jerk finite and positive.
class TimeBasedVelTargetProfileSCurve final : public TimeBasedVelTargetProfile {
 public:
  /// v(t) = c0 + c1 t + c2 t^2 on one part of a ramp.
  struct Poly {
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    double operator()(double t) const noexcept { return c0 + c1 * t + c2 * t * t; }
  };
  /// Ramp from rest: jerk-up part [0, t1), constant acceleration [t1, t2), jerk-down part [t2, T].
  struct Stage1 {
    double final_velocity = 0.0;
    Poly p0, p1, p2;
    double t1 = 0.0, t2 = 0.0, T = 0.0;
  };
  /// Ramp to rest from `start_velocity`: jerk-down [0, t1), constant deceleration [t1, t2), jerk-up [t2, T].
  struct Stage2 {
    double start_velocity = 0.0;
    double t1 = 0.0, t2 = 0.0, T = 0.0;
  };

  void setProfile(const State& target, double time) noexcept override;
  void setLimit(const Limit& limit) noexcept override { limit_ = limit; }
  double getDuration() const noexcept override;
  State getState(double t) const noexcept override;
  Limit getLimit() const noexcept override { return limit_; }
  double computeStopDistance(double t) const noexcept override;
  void setStopTimePoint(double t) noexcept override;
  bool willStop() const noexcept override;

  /// 0: ramp only; 1: stop planned.
  int mode() const noexcept { return mode_; }
  const Stage1& plannedStage1() const noexcept { return planned_; }
  const Stage1& drivenStage1() const noexcept { return driven_; }
  const Stage2& stage2() const noexcept { return stage2_; }
  double constantTime() const noexcept { return const_time_; }

  /// Stage-1 state and position (integral of its velocity from 0) at time t.
  static State getStage1(const Stage1& s, double t) noexcept;
  static double getStage1Pos(const Stage1& s, double t) noexcept;
  static State getStage2(const Stage2& s, double J, double t) noexcept;

 private:
  bool computeStage1Time(Stage1& s, double v, double time) const noexcept;
  void computeStage1ABC(Stage1& s, bool squeezed) const noexcept;
  void stopStage1(double t, Stage1& s) const noexcept;
  Stage2 computeStage2(double v0) const noexcept;

  int mode_ = 0;
  Limit limit_{};
  Stage1 planned_{};
  Stage1 driven_{};
  Stage2 stage2_{};
  double const_time_ = 0.0;
};

}  // namespace orvik
