#pragma once
// Root of every motion the trajectory generator queues. The generator dispatches on the three
// classification values and drives a trajectory only through its virtual operations.
// Thread: a trajectory belongs to the generator's owner thread. Virtual queries never allocate or throw.
#include <cstdint>

namespace orvik {

/// Space type (getSpaceType).
inline constexpr int kSpaceCartesian = 0;
inline constexpr int kSpaceJoint = 1;
/// Object type (getObjectType).
inline constexpr int kObjectDestination = 0;  ///< the move ends at a given pose
inline constexpr int kObjectDirection = 1;    ///< a speed move

class Trajectory {
 public:
  /// Trajectory group; the numbers are what consumers switch on.
  enum class GroupType : int {
    Piecewise = 0,          ///< point streams
    Common = 1,             ///< joint, line, circle and speed moves
    Online = 2,             ///< toward moves
    SingularityRobust = 3,  ///< singularity-robust lines
  };

  Trajectory() noexcept = default;
  Trajectory(const Trajectory&) = delete;
  Trajectory& operator=(const Trajectory&) = delete;
  virtual ~Trajectory() = default;

  virtual GroupType getGroupType() const noexcept = 0;
  /// kSpaceCartesian or kSpaceJoint.
  virtual int getSpaceType() const noexcept = 0;
  /// kObjectDestination or kObjectDirection.
  virtual int getObjectType() const noexcept = 0;
  /// The move has nothing to do.
  virtual bool isNullTrajectory() const noexcept = 0;
  /// Start and end are both known, so the path can be evaluated.
  virtual bool isPathComplete() const noexcept = 0;
  /// The move has reached its end; `next` is the following trajectory or null.
  virtual bool inTargetState(const Trajectory* next) const noexcept = 0;
  /// The move stands still in this cycle.
  virtual bool inZeroVelState() const noexcept = 0;

  void setActive(bool active) noexcept { active_ = active; }
  bool getActive() const noexcept { return active_; }
  void setID(std::uint32_t id) noexcept { id_ = id; }
  std::uint32_t getID() const noexcept { return id_; }
  void setInterruptable(bool interruptable) noexcept { interruptable_ = interruptable; }
  bool getInterruptable() const noexcept { return interruptable_; }

 private:
  bool active_ = false;
  std::uint32_t id_ = 0;
  bool interruptable_ = false;
};

/// Common-group moves: destination moves and speed moves.
class TPTrajectory : public Trajectory {
 public:
  /// Per-cycle state of a common-group move.
  struct State {
    double elapsed_time = 0.0;  ///< sum of the cycle times passed to updateState (s)
    double profile_time = 0.0;  ///< sum of cycle time x velocity scale: where the profile is evaluated (s)
    double s = 0.0;             ///< path parameter reached
    bool in_target = false;
    bool zero_vel = true;
  };

  GroupType getGroupType() const noexcept override { return GroupType::Common; }
};

}  // namespace orvik
