// Payload and gravity: applied through the controller and kept in the user configuration; named payloads.
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "call_text.hpp"
#include "shared.hpp"
#include "orvik/dynamic.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::motion::MotionCmd;
namespace mc = controller::cmd::motion::mc;
using detail::kDynamic;
using detail::log_call;
using detail::snapshot;

namespace {

orvik::posture::Position position(const std::array<double, 3>& v) {
  orvik::posture::Position p;
  p.set_x(v[0]);
  p.set_y(v[1]);
  p.set_z(v[2]);
  return p;
}

std::array<double, 3> array_of(const orvik::posture::Position& p) { return {p.x(), p.y(), p.z()}; }

/// Custom as Robot::check_finite, the fields named "<name> x", ... ("x", ... without a name).
Result<void> check_position(std::string_view name, std::string_view what, const orvik::posture::Position& p) {
  const std::pair<char, double> fields[] = {{'x', p.x()}, {'y', p.y()}, {'z', p.z()}};
  for (const auto& [axis, v] : fields) {
    const std::string field = name.empty() ? std::string(1, axis) : fmt::format("{} {}", name, axis);
    if (auto r = Robot::check_finite(field, what, v); !r) return r;
  }
  return {};
}

}  // namespace

Async<void> Robot::set_payload(std::optional<double> mass, std::optional<orvik::posture::Position> cog) const {
  log_call(kDynamic, "set_payload", mass, cog);
  if (mass) {
    if (auto r = check_finite("mass", "the payload", *mass); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (cog) {
    if (auto r = check_position("cog", "the payload", *cog); !r) co_return std::unexpected(std::move(r.error()));
  }
  mc::SetPayload c{mass, cog ? std::optional(array_of(*cog)) : std::nullopt};
  Cmd cmd = MotionCmd{std::move(c)};
  if (auto r = co_await exec_finished(std::move(cmd)); !r) co_return r;
  rc.settings_hold->release(SettingsHold::Kind::Payload);
  if (replays_store) co_return Result<void>{};
  // The controller keeps what was not given: store the whole payload it now uses. The parts given are taken as
  // sent, so a snapshot that has not caught up yet cannot put the old values into the record.
  orvik::dynamic::Payload in_use = get_payload();
  if (mass) in_use.set_mass(*mass);
  if (cog) *in_use.mutable_cog() = *cog;
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kDynamic, in_use.ByteSizeLong(), [&] { return (*db)->set_payload(in_use); });
}

orvik::dynamic::Payload Robot::get_payload() const {
  const auto s = snapshot(rc);
  orvik::dynamic::Payload p;
  p.set_mass(s->payload.mass);
  *p.mutable_cog() = position(s->payload.cog);
  return p;
}

Async<void> Robot::set_gravity(orvik::posture::Position gravity) const {
  log_call(kDynamic, "set_gravity", gravity);
  if (auto r = check_position("", "the gravity", gravity); !r) co_return std::unexpected(std::move(r.error()));
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  // Stored once the controller took it: start-up re-applies the store, so a refused vector must not get there.
  Cmd cmd = MotionCmd{mc::Gravity{array_of(gravity)}};
  if (auto r = co_await exec_finished(std::move(cmd)); !r) co_return r;
  rc.settings_hold->release(SettingsHold::Kind::Gravity);
  if (replays_store) co_return Result<void>{};
  co_return co_await stored(kDynamic, gravity.ByteSizeLong(), [&] { return (*db)->set_gravity(gravity); });
}

orvik::posture::Position Robot::get_gravity() const { return position(snapshot(rc)->gravity); }

Async<void> Robot::save_payload(std::string name, std::optional<orvik::dynamic::Payload> payload,
                                 std::string dir) const {
  log_call(kDynamic, "save_payload", name, payload, dir);
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kDynamic, payload ? payload->ByteSizeLong() : 0, [&] {
    return payload ? (*db)->save_payload(name, *payload) : (*db)->delete_payload(name);
  });
}

Result<std::optional<orvik::dynamic::Payload>> Robot::load_payload(std::string_view name,
                                                                   std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_payload(name);
}

Result<std::vector<std::string>> Robot::load_payload_list(std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_payload_list();
}

}  // namespace velmar::cmd
