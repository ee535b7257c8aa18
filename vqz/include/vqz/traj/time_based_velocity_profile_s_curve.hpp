#pragma once
// Jerk-limited seven-phase ("double S") profile with non-zero start and end velocities.
#include <cstddef>

#include "vqz/traj/velocity_profile.hpp"

namespace orvik {

/// Preconditions (checked by the pre-processor): limits finite and positive; distance >= 0;
/// start and end velocities not above the velocity limit. The profile always starts and ends with
/// zero acceleration; start and end accelerations and jerks are stored only.
class TimeBasedVelocityProfileSCurve final : public TimeBasedVelocityProfile {
 public:
  struct SCurveData {
    TBVState start;
    TBVState end;
    double distance() const noexcept { return end.position - start.position; }
  };
  struct SCurveInitializationParam {
    SCurveData data;
    TBVLimit limit;
  };
  struct SCurveTimings {
    double Tj1 = 0.0;  ///< jerk time of the acceleration part
    double Tj2 = 0.0;  ///< jerk time of the deceleration part
    double Ta = 0.0;   ///< acceleration part
    double Tv = 0.0;   ///< constant-velocity part
    double Td = 0.0;   ///< deceleration part
    double T() const noexcept { return Ta + Tv + Td; }
    bool isMaxAccNotReached() const noexcept { return 2.0 * Tj1 > Ta || 2.0 * Tj2 > Td; }
  };
  struct SCurveParam {
    double J = 0.0;
    double minJ = 0.0;
    double alimA = 0.0;
    double alimD = 0.0;
    double vlim = 0.0;
    SCurveData data;
    SCurveTimings timings;
  };

  TimeBasedVelocityProfileSCurve() noexcept = default;

  /// Profiles of destination moves: their storage is reused on the thread that frees them, as the moves'.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  void setProfile(const TBVState& start, const TBVState& end) noexcept override;
  void setLimit(const TBVLimit& limit) noexcept override;
  double getDuration() const noexcept override;
  TBVState getState(double t) const noexcept override;
  TBVLimit getTBVLimit() const noexcept override { return init_.limit; }
  TBVLimit computeLimitByTime(double T) const noexcept override;
  double getFinalDecTime() const noexcept override;

  /// False when the timings are not finite and non-negative (limits or task broke the preconditions).
  bool isValid() const noexcept;
  /// Recomputes timings and phase parameters; always true.
  bool computeAll() const noexcept;
  /// Timings and parameters in force (recomputed first when dirty).
  const SCurveParam& getParam() const noexcept;

  /// Timings for a task, without the phase parameters.
  static SCurveTimings computeTimes(const SCurveInitializationParam& p) noexcept;

 private:
  TBVState accPhase(double t) const noexcept;
  TBVState constantVelPhase(double t) const noexcept;
  TBVState decPhase(double t) const noexcept;
  void refresh() const noexcept {
    if (dirty_) computeAll();
  }

  SCurveInitializationParam init_{};
  // Derived lazily from init_; evaluation is const.
  mutable SCurveParam param_{};
  mutable bool dirty_ = true;
};

}  // namespace orvik
