/*
 * Keeps the process-wide slots for the real robot, the simulated robot and the shared services,
 * and builds a robot instance around a controller's channels. Callers reach a robot through the
 * lookups at the end, and an instance reaches its stores through the services slot; an empty slot
 * comes back as an error value or a null pointer. SettingsHold records, per kind of setting, why a
 * stored value is not in force, and words that reason for the log and for clients.
 */
#include "rc/instance.hpp"

#include <fmt/format.h>

#include "cmd/call_text.hpp"
#include "rc/tool.hpp"

namespace velmar {

Slot<Velmar> RC_REAL;
Slot<Velmar> RC_SIMU;
Slot<tool::Tool> TOOL;

namespace {

Error non_dir() { return Error::custom("non dir"); }

std::shared_ptr<Semaphore> new_gate() {
  auto gate = std::make_shared<Semaphore>();
  gate->add_permits(1);
  return gate;
}

// `root` is a pointer to member, so one lookup serves all four stores. The null test of `t` must
// come first because `t->*root` dereferences it. An unset slot, an unset root and a failed db()
// all give the same "non dir" error.
Result<std::shared_ptr<orvik_kvdb::db::Db>> default_db(std::shared_ptr<orvik_kvdb::dbs::Dbs> tool::Tool::*root,
                                                       std::string_view dir) {
  const tool::Tool* t = get_tool();
  if (t == nullptr || !(t->*root)) return std::unexpected(non_dir());
  if (auto db = (t->*root)->db(dir)) return db;
  return std::unexpected(non_dir());
}

}  // namespace

// The gate and the three shared records are made anew here, so two instances never share them.
// Without `simu` the joint channel stays empty.
Velmar::Velmar(orvik_rc_config::Config cfg, controller::cmd::command::CmdChannel channel,
               controller::event::Eventer ev, controller::status::StatusWatcher watcher,
               std::optional<controller::net::simulation::SimuSender> simu)
    : config(std::move(cfg)),
      cmd_channel(std::move(channel)),
      eventer(std::move(ev)),
      status_watcher(std::move(watcher)),
      simu_channel(std::move(simu)),
      app{},
      motion_gate(new_gate()),
      limit_changes(std::make_shared<LimitChanges>()),
      powerdowns(std::make_shared<Powerdowns>()),
      settings_hold(std::make_shared<SettingsHold>()) {}

namespace {

/// How a hold names its setting: the module it logs under, the stored setting, whether the name is plural, the
/// setting a client sets to end it and the JSON-RPC method that sets it.
struct HeldSetting {
  std::string_view target;
  std::string_view stored;
  bool plural;
  std::string_view set;
  std::string_view call;
};

HeldSetting held_setting(SettingsHold::Kind kind) {
  using K = SettingsHold::Kind;
  using namespace cmd::detail;
  switch (kind) {
    case K::Joint: return {kSafe, "joint limits", true, "joint limits", "set_joints_limit"};
    case K::Cartesian: return {kSafe, "Cartesian limit", false, "a Cartesian limit", "set_cart_limit"};
    case K::VelocityFactor: return {kKinematic, "velocity factor", false, "the velocity factor", "set_kin_factor"};
    case K::Tcp: return {kKinematic, "TCP", false, "the TCP", "set_tcp"};
    case K::Payload: return {kDynamic, "payload", false, "the payload", "set_payload"};
    case K::Gravity: return {kDynamic, "gravity", false, "the gravity", "set_gravity"};
    case K::CollisionDetector:
      return {kSafe, "collision detector", false, "the collision detector", "set_collision_detector"};
    case K::CollisionTorqueDiff:
      return {kSafe, "collision torque differences", true, "the collision torque differences",
              "set_collision_torque_diff"};
    case K::Dh: return {kKinematic, "DH parameters", true, "DH parameters", "set_dh"};
    case K::Servo: return {kMotor, "servo parameters", true, "servo parameters", "set_servo_params"};
  }
  // Reached only by a value outside the cases above; a new kind needs its own case to be named
  // properly in messages.
  return {kSafe, "setting", false, "the setting", "its setter"};
}

}  // namespace

// For Kind::Tcp and the reason "no file" this gives "the stored TCP is not in force (no file): the
// robot takes no motion until the TCP is set (set_tcp)". A plural setting such as Joint takes
// "are" in both places.
std::string SettingsHold::text(Kind kind, std::string_view why) {
  const HeldSetting s = held_setting(kind);
  const std::string_view verb = s.plural ? "are" : "is";
  return fmt::format("the stored {} {} not in force ({}): the robot takes no motion until {} {} set ({})", s.stored,
                     verb, why, s.set, verb, s.call);
}

void SettingsHold::hold(Kind kind, std::string why) {
  // Must precede the move of `why` below, and runs before the lock so that logging does not keep
  // readers waiting.
  util::log::error(held_setting(kind).target, "{}", text(kind, why));
  const std::lock_guard lock(mutex_);
  // A second hold of the same kind replaces the earlier reason; holds are not counted, so one
  // release ends them.
  why_[static_cast<std::size_t>(kind)] = std::move(why);
}

void SettingsHold::release(Kind kind) {
  const std::lock_guard lock(mutex_);
  why_[static_cast<std::size_t>(kind)].reset();
}

// Reports the lowest-numbered held kind: with kinds 1 and 3 held it gives 1, and 3 only after 1 is
// released. The reason is copied under the lock, so it stays valid after a later release.
std::optional<std::pair<SettingsHold::Kind, std::string>> SettingsHold::held() const {
  const std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (why_[k]) return std::pair{static_cast<Kind>(k), *why_[k]};
  }
  return std::nullopt;
}

controller::event::EventReceiver Velmar::listen_event() const {
  controller::event::Eventer publisher = eventer;
  return publisher.get_receiver();
}

Result<std::shared_ptr<orvik_kvdb::db::Db>> Velmar::kvdb(std::string_view dir) const {
  return default_db(&tool::Tool::kvdb, dir);
}
Result<std::shared_ptr<orvik_kvdb::db::Db>> Velmar::user_cfg() const { return default_db(&tool::Tool::user_cfg, ""); }
Result<std::shared_ptr<orvik_kvdb::db::Db>> Velmar::arm_cfg() const { return default_db(&tool::Tool::arm_cfg, ""); }
Result<std::shared_ptr<orvik_kvdb::db::Db>> Velmar::tmp_db() const { return default_db(&tool::Tool::tmp_db, ""); }

Result<Velmar*> get(bool simu) {
  if (Velmar* v = simu ? RC_SIMU.get() : RC_REAL.get()) return v;
  return std::unexpected(Error::custom("robot not found"));
}

// The real robot wins when both slots are filled; with neither, the caller gets the error of
// get(true).
Result<Velmar*> get_real_or_simu() {
  if (Velmar* v = RC_REAL.get()) return v;
  return get(true);
}

tool::Tool* get_tool() noexcept { return TOOL.get(); }

}  // namespace velmar
