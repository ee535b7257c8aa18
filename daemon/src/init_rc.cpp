#include <net/if.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/status/watcher_async.hpp"
#include "daemon/robots.hpp"
#include "kvdb/db.hpp"
#include "kvdb/json.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/system.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "task/commands.hpp"
#include "util/log.hpp"

namespace velmar {

namespace asio = boost::asio;

namespace {

/// Start-up logs under the target of the robots' initialisation.
constexpr std::string_view kInitTarget = "velmar";
constexpr std::string_view kVirtualIpPrefix = "system/virtual_ip_";
/// How long the pin directions wait for the controller's first status snapshot.
constexpr auto kFirstSnapshotLimit = std::chrono::seconds(10);

/// The machine's network interfaces, by index (an address label such as "eth0:virtual" is no interface).
std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (const struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

/// The stored virtual addresses by interface name: the rest of each key after the prefix.
std::map<std::string, orvik::system::SetVirtualIpRequest, std::less<>> stored_ips(const orvik_kvdb::db::Db& db) {
  std::map<std::string, orvik::system::SetVirtualIpRequest, std::less<>> out;
  const auto keys = db.scan_keys([](std::string_view key) { return key.starts_with(kVirtualIpPrefix); });
  for (const std::string& key : keys) {
    if (auto req = orvik_kvdb::get_json<orvik::system::SetVirtualIpRequest>(db, key)) {
      out.emplace(key.substr(kVirtualIpPrefix.size()), std::move(*req));
    }
  }
  return out;
}

/// Waits until the controller has published its first status snapshot (the cell starts with an empty record,
/// whose lists have no pins); false when none came within `limit` or the controller is gone.
asio::awaitable<bool> first_snapshot_in(const Velmar& rc, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  controller::status::StatusWatcher watcher = rc.get_status_watcher();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (controller::status::wait_status(watcher) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0 && std::get<0>(first) != nullptr;
}

/// Gives the ROBOT pins the directions stored by set_dio_mode. The operation compares with the latest snapshot
/// and refuses a pin the snapshot does not have, so it runs once the first snapshot is in.
asio::awaitable<void> apply_dio_modes(const Velmar& rc, const cmd::Robot& robot,
                                      const std::vector<orvik::io::DigitalMode>& modes) {
  if (!co_await first_snapshot_in(rc, kFirstSnapshotLimit)) {
    util::log::warn(kInitTarget, "io/mode_0 not applied: no status from the controller");
    co_return;
  }
  for (std::size_t pin = 0; pin < modes.size() && pin <= 0xFFFF; ++pin) {
    const auto mode = static_cast<std::uint32_t>(modes[pin]);
    if (auto r = co_await robot.set_dio_mode(orvik::io::ROBOT, static_cast<std::uint16_t>(pin), mode); !r) {
      util::log::warn(kInitTarget, "io/mode_0: pin {} not set to mode {}: {}", pin, mode, r.error().display());
    }
  }
}

using Kind = SettingsHold::Kind;

/// The stored value of a setting to apply; none when there is none to apply: its record is absent (the configured
/// value stays, as the user left it) or cannot be read. One that cannot be read holds every motion of the robot
/// until that setting is set: the configured value in force is not the one the user set.
template <class T>
std::optional<T> to_apply(const Velmar& rc, Kind kind, orvik_kvdb::Record<T> record) {
  if (!record) {
    rc.settings_hold->hold(kind, std::string(SettingsHold::kUnreadable));
    return std::nullopt;
  }
  return std::move(*record);
}

/// A stored value the robot refused to apply holds every motion the same way, for the operation's reason.
void hold_if_refused(const Velmar& rc, Kind kind, const Result<void>& applied) {
  if (applied) return;
  const Error& e = applied.error();
  rc.settings_hold->hold(kind, e.custom_text() != nullptr ? *e.custom_text() : e.display());
}

}  // namespace

asio::awaitable<void> init_rc(const Velmar& rc) {
  // What is stored is applied, never written again: a disk that takes no write changes nothing of it.
  const cmd::Robot robot{.rc = rc, .task_id = 0, .replays_store = true};

  (void)cmd::task::clear_all_tasks(robot);

  // A stored setting that shapes what the arm does and cannot be put in force holds every motion (to_apply,
  // hold_if_refused); the others (addresses, pin directions, LED styles) are applied when they can be.
  if (auto arm = rc.arm_cfg()) {
    if (auto dh = to_apply(rc, Kind::Dh, (*arm)->read_dh())) {
      hold_if_refused(rc, Kind::Dh, co_await robot.set_dh(std::move(*dh)));
    }
    if (auto servo = to_apply(rc, Kind::Servo, (*arm)->read_servo())) {
      hold_if_refused(rc, Kind::Servo, co_await robot.set_servo(std::move(*servo)));
    }
  }

  auto user = rc.user_cfg();
  if (!user) co_return;
  const orvik_kvdb::db::Db& db = **user;

  if (const auto ips = stored_ips(db); !ips.empty()) {
    for (const std::string& ifname : interface_names()) {
      if (auto it = ips.find(ifname); it != ips.end()) (void)co_await robot.set_virtual_ip(ifname, it->second.ip());
    }
  }
  if (auto modes = db.get_io_mode(orvik::io::ROBOT)) co_await apply_dio_modes(rc, robot, *modes);
  if (auto styles = db.get_led_styles()) (void)co_await robot.set_led_styles(std::move(*styles));
  if (auto factor = to_apply(rc, Kind::VelocityFactor, db.read_velocity_factor())) {
    hold_if_refused(rc, Kind::VelocityFactor, co_await robot.set_velocity_factor(*factor));
  }
  if (auto tcp = to_apply(rc, Kind::Tcp, db.read_tcp())) {
    hold_if_refused(rc, Kind::Tcp, co_await robot.set_tcp(std::move(*tcp)));
  }
  if (auto payload = to_apply(rc, Kind::Payload, db.read_payload())) {
    std::optional<orvik::posture::Position> cog;
    if (payload->has_cog()) cog = payload->cog();
    hold_if_refused(rc, Kind::Payload, co_await robot.set_payload(payload->mass(), std::move(cog)));
  }
  if (auto gravity = to_apply(rc, Kind::Gravity, db.read_gravity())) {
    hold_if_refused(rc, Kind::Gravity, co_await robot.set_gravity(std::move(*gravity)));
  }
  if (auto detector = to_apply(rc, Kind::CollisionDetector, db.read_collision_detector())) {
    hold_if_refused(rc, Kind::CollisionDetector, co_await robot.set_collision_detector(std::move(*detector)));
  }
  if (auto diffs = to_apply(rc, Kind::CollisionTorqueDiff, db.read_collision_torque_diff())) {
    hold_if_refused(rc, Kind::CollisionTorqueDiff, co_await robot.set_collision_torque_diff(std::move(*diffs)));
  }
  // Last, before any client or app can ask for a motion (their servers start after this); limits the start
  // cannot put in force hold every motion.
  (void)co_await robot.apply_stored_limits();
}

}  // namespace velmar
