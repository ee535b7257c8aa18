// The toward group's slot. Until the jerk-limited toward move is wired in here, the group exists but
// refuses toward moves (the generator answers them with an internal error) and fails any step.
#include "tg/interpolator.hpp"

namespace orvik {
namespace {

class InterpolatorForTPOnlineTrajectory final : public Interpolator {
 public:
  using Interpolator::Interpolator;
  int checkTrajectory(const JointArray&, Trajectory&) noexcept override { return 0; }
  void accomplishTrajectory(const JointArray&, Trajectory&) noexcept override {}
  int updateTrajectory(const State&, double, Trajectory&, Trajectory*, State& out) noexcept override {
    out.group = 2;
    return kInterpUnknownKind;
  }
  int preProcessTrajectory(const JointArray&, const LimitParam&, Trajectory&, Trajectory*) override { return 0; }
  bool isTrajectoryStopped(const Trajectory& head, const Trajectory*) const noexcept override { return head.inZeroVelState(); }
  void runJointSmooth(const State& raw, State& setpoint) noexcept override { setpoint = raw; }
  std::uint32_t getJointSmoothTimeConstant() const noexcept override { return 0; }
  void setJointSmoothTimeConstant(std::uint32_t) noexcept override {}
  void setJointSmoothPose(const JointArray&) noexcept override {}
  JointSaturateFilter* getJointSaturateFilter() noexcept override { return nullptr; }
  void entry(const JointArray&, double factor) noexcept override { vel_filter_.resetData(factor); }
  double computeVelScale(double target) noexcept override { return vel_filter_.push(target); }
  void setVelScale(double factor) noexcept override { vel_filter_.resetData(factor); }
  double computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept override { return buffer.isEmpty() ? 0.0 : -1.0; }
};

}  // namespace

std::unique_ptr<Interpolator> makeOnlineInterpolator(double dt, std::shared_ptr<RobotModelInterface> model,
                                                     const Interpolator::LimitParam& limits) {
  return std::make_unique<InterpolatorForTPOnlineTrajectory>(dt, std::move(model), limits);
}

}  // namespace orvik
