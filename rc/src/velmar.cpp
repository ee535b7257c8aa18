#include "rc/instance.hpp"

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

Result<std::shared_ptr<orvik_kvdb::db::Db>> default_db(std::shared_ptr<orvik_kvdb::dbs::Dbs> tool::Tool::*root,
                                                       std::string_view dir) {
  const tool::Tool* t = get_tool();
  if (t == nullptr || !(t->*root)) return std::unexpected(non_dir());
  if (auto db = (t->*root)->db(dir)) return db;
  return std::unexpected(non_dir());
}

}  // namespace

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
      limits_gate(new_gate()),
      powerdowns(std::make_shared<Powerdowns>()),
      limits_hold(std::make_shared<LimitsHold>()) {}

void LimitsHold::hold(Kind kind, std::string why) {
  const std::lock_guard lock(mutex_);
  (kind == Kind::Joint ? joint_ : cartesian_) = std::move(why);
}

void LimitsHold::release(Kind kind) {
  const std::lock_guard lock(mutex_);
  (kind == Kind::Joint ? joint_ : cartesian_).reset();
}

std::optional<std::pair<LimitsHold::Kind, std::string>> LimitsHold::held() const {
  const std::lock_guard lock(mutex_);
  if (joint_) return std::pair{Kind::Joint, *joint_};
  if (cartesian_) return std::pair{Kind::Cartesian, *cartesian_};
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

Result<Velmar*> get_real_or_simu() {
  if (Velmar* v = RC_REAL.get()) return v;
  return get(true);
}

tool::Tool* get_tool() noexcept { return TOOL.get(); }

}  // namespace velmar
