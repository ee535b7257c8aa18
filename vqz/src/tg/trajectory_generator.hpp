/*
 * Owns the interpolation manager and passes calls on to it, reducing its state machine to three
 * results. update runs one cycle and reads the state afterwards, so an error raised in a cycle is
 * reported by that same call. The object is the manager's only owner: pointers and references got
 * through manager() end with it.
 */
#pragma once
// The façade through which the flat interface reaches the interpolation manager.
#include <memory>

#include "tg/interpolation_manager.hpp"

namespace orvik {

class IOInterface;

class TrajectoryGenerator {
 public:
  // These values are internal. vqz_tg_update and vqz_tg_get_update_state report 1 for idle and 0
  // for running, so the two sets must not be mixed.
  enum UpdateResult : int { kIdle = 0, kRunning = 1, kError = 2 };

  /// Throws std::runtime_error for a missing model or state (see InterpolationManager).
  TrajectoryGenerator(std::shared_ptr<RobotModelInterface> model, std::shared_ptr<RobotStateInterface> state,
                      std::shared_ptr<IOInterface> io, double cycle_time, unsigned capacity)
      : manager_(std::move(model), std::move(state), cycle_time, capacity) {
    (void)io;
  }
  virtual ~TrajectoryGenerator() = default;

  // Direct access for what has no forwarding method here; the flat interface queues and judges
  // moves through it.
  InterpolationManager& manager() noexcept { return manager_; }
  const InterpolationManager& manager() const noexcept { return manager_; }

  // Each state other than Idle and Error counts as running, including one added to the manager
  // later.
  UpdateResult getTrajectoryState() const noexcept {
    switch (manager_.getStateMachine()) {
      case InterpolationManager::Idle: return kIdle;
      case InterpolationManager::Error: return kError;
      default: return kRunning;
    }
  }
  UpdateResult update() noexcept {
    manager_.update();
    return getTrajectoryState();
  }
  const Interpolator::State& getUpdatedData() const noexcept { return manager_.getCurrentInterpState(); }
  double getRemainMoveTime() const noexcept { return manager_.GetTotalMoveTime(); }
  bool switchTrajGroup(Trajectory::GroupType g) noexcept { return manager_.switchGroup(g); }
  Trajectory::GroupType getTrajGroup() const noexcept { return manager_.getGroup(); }
  void stopTrajectory() noexcept { manager_.abortTrajectory(); }
  void interruptCurrentTrajectory() noexcept { manager_.interruptCurrentTrajectory(); }
  void setVelScale(double s) noexcept { manager_.setVelScale(s); }
  void releaseControl(double duration) noexcept { manager_.releaseCtrlOwner(duration); }
  void siezeControl(double vel_scale) noexcept { manager_.gainCtrlOwner(vel_scale); }
  bool setJointSarutateFiler(bool enable) noexcept { return manager_.setJointSaturateFilter(enable); }
  std::size_t get_buffer_size() const noexcept { return manager_.buffer().size(); }
  bool is_buffer_empty() const noexcept { return manager_.buffer().isEmpty(); }
  bool is_buffer_full() const noexcept { return manager_.buffer().isFull(); }

 private:
  InterpolationManager manager_;
};

}  // namespace orvik
