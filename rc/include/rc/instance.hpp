#pragma once
// One robot instance: its configuration, the sending end of its controller's command queue, its event
// publisher and its status cell. The slots that hold the instances are in rc/velmar.hpp.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "controller/cmd/command.hpp"
#include "controller/event/event.hpp"
#include "controller/sim_arm/bus.hpp"
#include "controller/status/watcher.hpp"
#include "kvdb/db.hpp"
#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/velmar.hpp"

namespace velmar {

namespace app {
/// The robot's apps (button triggers, message log); each field joins the record with its app.
struct App {};
}  // namespace app

/// The power-downs of a robot (velmar::cmd::Robot::powerdown): how many are under way, how many have begun, and
/// the gate between them and the starts. A start (arm power, joint enable) holds the gate's one permit from its
/// check for a power-down until its command has finished; a power-down, once counted under way, takes the permit
/// and gives it back before it stops the joints, so a start that passed its check has ended first and the stop
/// finds the joints it enabled.
struct Powerdowns {
  Powerdowns() { starts.add_permits(1); }
  std::atomic<std::uint32_t> under_way{0};
  std::atomic<std::uint64_t> begun{0};
  Semaphore starts;
};

/// The changes of a robot's joint and Cartesian limits (velmar::cmd::Robot::set_joint_limit, set_cart_limit) on
/// their way to the controller and the store. A change waits in `waiting`, in the order it came, for the one
/// permit of `gate`; whoever takes the permit and finds its own change still undecided has the controller decide
/// every change waiting, together and in their order, hands the record of the last one taken of each kind to the
/// store (in the order of the decisions), and gives the permit back, before anyone waits for the disk. So the store
/// takes the records in the order the controller took the changes, nothing is written that it did not take, and a
/// change waits for one decision of those before it, however many there are, never for their writes.
struct LimitChanges {
  /// A change waiting (its command, its record and, once decided, its outcome); defined by the handle.
  struct Change;
  LimitChanges() { gate.add_permits(1); }
  Semaphore gate;
  std::mutex mutex;
  std::deque<std::shared_ptr<Change>> waiting;  // guarded by mutex
};

/// The stored settings start-up could not put in force (init_rc, velmar::cmd::Robot::apply_stored_limits), by
/// kind, with the reason: while one is held the robot takes no motion, since the value in force would be the
/// configured one where the user had set another (limits wider than those accepted, full speed for a lowered
/// factor, no tool or payload). A record that is absent holds nothing: the configured value is the one meant. A
/// change of that kind the controller takes ends the hold.
class SettingsHold {
 public:
  /// In the order a refusal names them: the limits first.
  enum class Kind : std::uint8_t {
    Joint,
    Cartesian,
    VelocityFactor,
    Tcp,
    Payload,
    Gravity,
    CollisionDetector,
    CollisionTorqueDiff,
    Dh,
    Servo,
  };
  static constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::Servo) + 1;
  /// Why a record that is there but cannot be read (empty, or not decoding) holds.
  static constexpr std::string_view kUnreadable = "its record does not decode";
  /// The words of a hold, in the refusal of a motion and start-up's log, naming the JSON-RPC method that sets the
  /// setting again: "the stored <setting> is (are) not in force (<why>): the robot takes no motion until <the
  /// setting> is (are) set (<method>)" ("the stored joint limits are not in force (its record does not decode): the
  /// robot takes no motion until joint limits are set (set_joints_limit)"; "... until the velocity factor is set
  /// (set_kin_factor)"). The setting's getter meanwhile answers what the controller holds, the configured value,
  /// under which no motion runs.
  static std::string text(Kind kind, std::string_view why);
  /// Holds every motion while the stored setting of `kind` is not in force, for `why`, and says so in the log
  /// (Error, under the setting's module: "velmar::cmd::safe" for the limits and collision settings,
  /// "velmar::cmd::kinematic" for the factor, TCP and DH, "velmar::cmd::dynamic", "velmar::cmd::motor").
  void hold(Kind kind, std::string why);
  void release(Kind kind);
  /// The first kind held and its reason; none when nothing is held.
  std::optional<std::pair<Kind, std::string>> held() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::optional<std::string>, kKinds> why_;  // by kind, guarded by mutex_
};

/// One robot instance. Built once, then shared by reference and never changed; every member is immutable or a
/// handle whose operations are safe from any thread.
class Velmar {
 public:
  /// `simu_channel`: the simulated arm's pose queue (the simulated robot only).
  Velmar(orvik_rc_config::Config config, controller::cmd::command::CmdChannel cmd_channel,
         controller::event::Eventer eventer, controller::status::StatusWatcher status_watcher,
         std::optional<controller::net::simulation::SimuSender> simu_channel = std::nullopt);

  /// A new receiver of the robot's events; it sees the events sent after this call.
  controller::event::EventReceiver listen_event() const;
  /// A new reader of the status cell, with the same last-seen mark as the instance's own.
  controller::status::StatusWatcher get_status_watcher() const { return status_watcher; }
  /// The newest status snapshot; never waits.
  std::shared_ptr<const controller::status::Status> get_status() const { return status_watcher.get_status(); }

  /// The database of the user data store for `dir` (the empty name: its default database). Errors: Custom
  /// "non dir" when `dir` names no user directory. The stores belong to the global services, so both robots
  /// reach the same databases. Never waits (the stores serve reads from memory).
  Result<std::shared_ptr<orvik_kvdb::db::Db>> kvdb(std::string_view dir) const;
  /// The default database of the user configuration store; Custom "non dir" when it did not open.
  Result<std::shared_ptr<orvik_kvdb::db::Db>> user_cfg() const;
  /// The default database of the arm configuration store; Custom "non dir" when it did not open.
  Result<std::shared_ptr<orvik_kvdb::db::Db>> arm_cfg() const;
  /// The default database of the temporary store (tasks, messages); Custom "non dir" when it did not open.
  Result<std::shared_ptr<orvik_kvdb::db::Db>> tmp_db() const;

  const orvik_rc_config::Config config;
  const controller::cmd::command::CmdChannel cmd_channel;
  const controller::event::Eventer eventer;
  const controller::status::StatusWatcher status_watcher;
  /// Sets the simulated arm's joints; present for the simulated robot only.
  const std::optional<controller::net::simulation::SimuSender> simu_channel;
  const app::App app;
  /// One permit: held by a move from its trajectory-group check until the controller has taken it, so moves
  /// of different groups never interleave (see velmar::cmd::Robot::movej).
  const std::shared_ptr<Semaphore> motion_gate;
  /// The changes of the joint and Cartesian limits, decided and handed to the store in their order.
  const std::shared_ptr<LimitChanges> limit_changes;
  /// While a power-down is under way the handle refuses to power the arm on, enable its joints or move it: the
  /// power-down would turn the arm off behind an answer of success.
  const std::shared_ptr<Powerdowns> powerdowns;
  /// The stored settings start-up could not apply: while one is held, every motion is refused.
  const std::shared_ptr<SettingsHold> settings_hold;
};

}  // namespace velmar
