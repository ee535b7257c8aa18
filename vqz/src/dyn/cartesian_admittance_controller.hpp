#pragma once
// Cartesian admittance (force mode): the tool yields to the wrench measured at the TCP while the arm
// follows its planned motion. A virtual mass-damper in a task frame turns the wrench into a Cartesian
// velocity, which moves a commanded TCP pose kept within offset limits around the planned pose; the
// controller returns the joint offsets (commanded minus planned) to add to the planned set-point.
//
// States: idle -> active (config) -> ending (deactivateReq; a 50-cycle ramp to rest) -> idle. With the
// motion frame (frameType 2) config arms the controller and the first planned motion activates it; any
// deactivation (forceDeactivate, the end of a ramp, a failed inverse kinematics) disarms it until the
// next config.
//
// Thread: one caller at a time; `active` may be read from elsewhere. update() allocates nothing.
#include <kdl/frames.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "dyn/controllers.hpp"

namespace orvik {

// Moving average over at most 100 samples.
template <class T>
class CartesianFilter {
 public:
  static constexpr std::uint64_t kCapacity = 100;
  explicit CartesianFilter(std::uint64_t window) { setMaxSize(window); }
  // min(n, 100); a window of 0 is taken as 1.
  void setMaxSize(std::uint64_t n) noexcept {
    maxSize = std::clamp<std::uint64_t>(n, 1, kCapacity);
    clean();
  }
  std::uint64_t getMaxSize() const noexcept { return maxSize; }
  void clean() noexcept { writeIndex = size = 0; }
  const T& push(const T& x) noexcept {
    size = std::min(size + 1, maxSize);
    buffer[(writeIndex + maxSize) % maxSize] = x;
    T sum = T::Zero();
    for (std::uint64_t i = 0; i < size; ++i) sum += buffer[i];
    average = sum / static_cast<double>(size);
    if (++writeIndex >= maxSize) writeIndex = 0;
    return average;
  }

 private:
  std::uint64_t writeIndex = 0, size = 0, maxSize = 20;
  std::array<T, kCapacity> buffer{};
  T average = T::Zero();
};

class CartesianAdmittanceController final : public PositionControllerInterface {
 public:
  // A bounded parameter: the value is clamped into [lower, upper] when used.
  struct Param {
    double upper, lower, value;
    double get() const noexcept { return std::max(lower, std::min(upper, value)); }
  };
  struct CartesianStateSpace {
    KDL::Frame pose = KDL::Frame::Identity();
    KDL::Twist velocity = KDL::Twist::Zero();
    KDL::Twist acceleration = KDL::Twist::Zero();
  };
  struct Config {
    KDL::Frame taskFrame = KDL::Frame::Identity();
    KDL::Twist selection = KDL::Twist::Zero();  // 1 lets the axis yield, 0 holds it
    KDL::Wrench wrenchOffset = KDL::Wrench::Zero();
    int frameType = 0;  // 0 fixed task frame, 1 towards the task point, 2 along the planned motion
    KDL::Twist limit = KDL::Twist::Zero();  // largest admittance velocity per axis
  };

  // update() results.
  static constexpr int kMoving = 1;
  static constexpr int kAtRest = 0;
  static constexpr int kNoIkSolution = -5;
  static constexpr int kNearSingularity = -6;
  static constexpr int kTooCloseToTaskPoint = -7;

  CartesianAdmittanceController(std::shared_ptr<RobotModelInterface> model, double cycle_time);

  void setParamM(double v) noexcept { paramM.value = v; }
  void setParamB(double v) noexcept { paramB.value = v; }
  void setParamZeroForceThreshold(double v) noexcept { paramZeroForceThreshold.value = v; }
  void setParamZeroTorqueThreshold(double v) noexcept { paramZeroTorqueThreshold.value = v; }
  void setParamDexterity(std::uint64_t v) noexcept { paramDexterity.value = static_cast<double>(v); }
  // Ignored while active.
  void setParamExtForceFiler(std::uint64_t window) noexcept;
  void setTaskFrame(const KDL::Frame& f) noexcept { configuration.taskFrame = f; }
  void setBaseOffsetLimit(const KDL::Twist& lower, const KDL::Twist& upper) noexcept {
    offsetLower = lower;
    offsetUpper = upper;
  }
  void cleanWrenchFilter() noexcept { wrenchFilter.clean(); }
  // Starts the controller from the joint positions q (when idle); always stores the configuration.
  void config(const KDL::JntArray& q, const Config& cfg);
  const std::atomic<bool>& active() const noexcept { return activeFlag; }
  // Ends smoothly over the next 50 updates.
  void deactivateReq() noexcept;
  // Ends at once.
  void forceDeactivate() noexcept;
  // 1 moving, 0 at rest or inactive (zero offsets), -5 no inverse-kinematics solution (deactivates),
  // -6 too close to a singularity, -7 task-point frame with the TCP within 0.1 m of the point. The
  // offsets are written only on 1 and 0.
  int update(const Input& in, Output& out) override;

  const KDL::Twist& admittanceTwist() const noexcept { return admittanceTwist_; }
  const CartesianStateSpace& commandState() const noexcept { return commandState_; }
  const CartesianStateSpace& plannedState() const noexcept { return plannedState_; }
  const Config& getConfig() const noexcept { return configuration; }

  static KDL::Rotation rotateAlign(const KDL::Vector& a, const KDL::Vector& b);
  static KDL::Rotation getMotionRotation(const KDL::Vector& v, const KDL::Rotation& r);

 private:
  CartesianStateSpace updateCartData(const KDL::Frame& pose, const CartesianStateSpace& previous) const;
  int checkSingularity(const KDL::JntArray& q);
  static void limitTwist(const KDL::Twist& selection, const KDL::Twist& limit, KDL::Twist& twist);
  int computeDataFromTwist(const KDL::JntArray& seed, const KDL::Frame& planned, const KDL::Twist& v,
                           KDL::Frame& command_pose, KDL::JntArray& q_command);

  Param paramM{1000, 0.1, 10};
  Param paramB{5000, 20, 100};
  Param paramZeroForceThreshold{50, 1, 10};
  Param paramZeroTorqueThreshold{50, 0.001, 0.1};
  Param paramDexterity{10, 1, 10};
  CartesianStateSpace plannedState_;
  CartesianStateSpace commandState_;
  KDL::JntArray qCommand;
  KDL::Twist admittanceTwist_ = KDL::Twist::Zero();
  KDL::Twist lastMotionTwist = KDL::Twist::Zero();
  KDL::Twist offsetUpper{KDL::Vector(1, 1, 1), KDL::Vector(1, 1, 1)};
  KDL::Twist offsetLower{KDL::Vector(-1, -1, -1), KDL::Vector(-1, -1, -1)};
  Config configuration;
  std::atomic<bool> activeFlag{false};
  std::atomic<bool> deactivateRequested{false};
  bool motionArmed = false;  // motion frame: config waits for the first planned motion
  CartesianFilter<KDL::Wrench> wrenchFilter{1};
  CartesianFilter<KDL::Twist> twistFilter{50};

  static constexpr double motionThreshold = 0.001;
  static constexpr double manipulabilityScale = 0.002;
  static constexpr double dexterityBase = 11.0;
  static constexpr double minPointDistance = 0.1;
};

}  // namespace orvik
