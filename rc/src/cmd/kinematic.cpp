// DH parameters, TCP and velocity factor: applied through the controller, stored once it accepted them.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "call_text.hpp"
#include "orvik/kinematic.pb.h"
#include "shared.hpp"
#include "proto/motion_conv.hpp"
#include "rc/instance.hpp"
#include "rc/cmd/robot.hpp"
#include "util/paths.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::motion::MotionCmd;
namespace mc = controller::cmd::motion::mc;
using detail::kKinematic;
using detail::log_call;

namespace {

/// While it exists, start-up does not merge the joint section of the override configuration.
constexpr std::string_view kJointDisableMarker = "/data/override/rc/config.yml.joint.disable";

}  // namespace

Async<void> Robot::set_dh(std::vector<orvik::kinematic::DhParam> dh) const {
  log_call(kKinematic, "set_dh", dh);
  auto db = rc.arm_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (dh.empty()) {
    if (replays_store) co_return Result<void>{};  // nothing stored to apply
    co_return co_await del_dh();
  }
  for (std::size_t k = 0; k < dh.size(); ++k) {
    const std::string what = fmt::format("the DH parameters of link {}", k + 1);
    const std::pair<const char*, double> fields[] = {
        {"a", dh[k].a()}, {"alpha", dh[k].alpha()}, {"d", dh[k].d()}, {"theta", dh[k].theta()}};
    for (const auto& [name, v] : fields) {
      if (auto r = check_finite(name, what, v); !r) co_return std::unexpected(std::move(r.error()));
    }
  }
  std::vector<vqz_link_dh_config> links;
  links.reserve(dh.size());
  for (const auto& p : dh) links.push_back(vqz_link_dh_config{p.a(), p.alpha(), p.d(), p.theta()});
  Cmd c = MotionCmd{mc::SetDH{std::move(links)}};
  if (auto r = co_await exec_finished(std::move(c)); !r || replays_store) {
    if (r) rc.settings_hold->release(SettingsHold::Kind::Dh);
    co_return r;
  }
  rc.settings_hold->release(SettingsHold::Kind::Dh);
  co_return co_await stored(kKinematic, 0, [&] { return (*db)->set_dh(dh); });
}

Async<void> Robot::del_dh() const {
  log_call(kKinematic, "set_dh");
  auto db = rc.arm_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (auto w = co_await stored(kKinematic, 0, [&] { return (*db)->delete_dh(); }); !w) co_return w;
  // The next start keeps the configured parameters, which are those in force.
  rc.settings_hold->release(SettingsHold::Kind::Dh);
  const std::string marker = util::paths::sys(kJointDisableMarker).string();
  if (const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); fd >= 0) ::close(fd);
  co_return Result<void>{};
}

Async<void> Robot::set_tcp(CartesianPose tcp) const {
  log_call(kKinematic, "set_tcp", tcp);
  // Refused, not applied: a tool point the store cannot keep would be replaced by another at the next start.
  if (auto r = check_finite("the tool point", tcp); !r) co_return std::unexpected(std::move(r.error()));
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  Cmd c = MotionCmd{mc::Tcp{proto::motion::to_vqz_transform(tcp)}};
  if (auto r = co_await exec_finished(std::move(c)); !r) co_return r;
  rc.settings_hold->release(SettingsHold::Kind::Tcp);
  if (replays_store) co_return Result<void>{};
  co_return co_await stored(kKinematic, tcp.ByteSizeLong(), [&] { return (*db)->set_tcp(tcp); });
}

Async<void> Robot::set_velocity_factor(std::int32_t factor) const {
  log_call(kKinematic, "set_velocity_factor", factor);
  const std::int32_t applied = std::max(factor, kMinVelocityFactor);
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  Cmd c = MotionCmd{mc::SetVelScale{static_cast<double>(applied) / 100.0}};
  if (auto r = co_await exec_finished(std::move(c)); !r) co_return r;
  rc.settings_hold->release(SettingsHold::Kind::VelocityFactor);
  if (!replays_store) {
    co_return co_await stored(kKinematic, sizeof applied, [&] { return (*db)->set_velocity_factor(applied); });
  }
  // Start-up writes a stored factor only when it was raised: the record then holds the one in force. The raised
  // factor is in force whatever the disk takes (the next start raises it again).
  if (applied != factor) {
    (void)co_await stored(kKinematic, sizeof applied, [&] { return (*db)->set_velocity_factor(applied); });
  }
  co_return Result<void>{};
}

}  // namespace velmar::cmd
