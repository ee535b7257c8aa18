#include "controller/executor/ota.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace controller::executor::ota {

namespace {
constexpr std::string_view kTarget = "controller::executor::ota";
using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;

bool running(std::uint32_t step) noexcept { return step != 0 && step != 4 && step != 5; }
}  // namespace

std::optional<CmdError::Kind> can_ota(const Context& ctx) noexcept {
  const auto& s = ctx.st();
  if (s.hard_estop_lock || s.estop_reason != status::EstopReason::None || !s.arm_power || !s.arm_power_wanted ||
      !s.arm_initialised || s.power_off_requested_at != 0) {
    return CmdError::Kind::PowerOff;
  }
  if (std::any_of(s.joint_enabled.begin(), s.joint_enabled.end(), [](bool b) { return b; }) ||
      std::any_of(s.joint_brake.begin(), s.joint_brake.end(), [](bool b) { return !b; })) {
    return CmdError::Kind::ArmEnable;
  }
  if (running(s.update_step)) return CmdError::Kind::Otaing;
  return std::nullopt;
}

void fail_upgrade(Context& ctx) noexcept {
  ctx.st().update_step = 5;
  ctx.eventer.send(event::ev::ErrOtaFailed{});
}

void OtaExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* o = std::get_if<cmd::OtaCmd>(&c.cmd());
  if (o == nullptr) return;
  c.set_state(CmdState::running());
  auto& s = ctx.st();
  if (auto* sw = std::get_if<cmd::ota::SwitchPartition>(o)) {
    s.switch_partition = status::PartitionSwitch{sw->id, std::min<std::uint32_t>(sw->partition, 3)};
    s.power_on_at = s.clock_ms + 3000;
    s.power_off_at = s.clock_ms + 2000;
    monitor.push(c.take_sender(), [](Context& x, bool) { return !x.st().switch_partition.pending(); },
                 kSwitchTimeout);
    return;
  }
  auto& start = std::get<cmd::ota::Start>(*o);
  auto refuse = [&](CmdError::Kind k) {
    ctx.eventer.send(event::ev::ErrOtaFailed{});
    c.set_state(CmdState::faild(k));
  };
  const bool voice = start.partition.kind == status::ota::Partition::Kind::Voice;
  if (start.id == 0 || start.id > 15 || !start.data || start.data->empty() || start.data->size() >= kMaxImage ||
      (voice && start.partition.value > kMaxVoice)) {
    util::log::warn(kTarget, "ota refused: device {}, {} bytes, partition {}", start.id,
                    start.data ? start.data->size() : 0, start.partition.value);
    refuse(CmdError::Kind::InvalidData);
    return;
  }
  if (auto why = can_ota(ctx)) {
    refuse(*why);
    return;
  }
  s.ota_offset = 0;
  data = std::move(start.data);
  s.ota_partition = start.partition;
  s.ota_device = start.id;
  s.update_step = 1;
  s.update_progress = 0;
  flash_since = 0;
  failure = CmdError::Kind::InvalidData;
  pending = c.take_sender();
}

void OtaExecutor::settle(Context& ctx) noexcept {
  auto& s = ctx.st();
  if (s.update_step == 3) {
    if (flash_since == 0) flash_since = std::max<std::uint64_t>(s.clock_ms, 1);
    if (s.clock_ms >= flash_since + flash_timeout_ms) {
      util::log::warn(kTarget, "ota flashing timed out at {}%", s.update_progress);
      fail_upgrade(ctx);
      failure = CmdError::Kind::Timeout;
    }
  } else {
    flash_since = 0;
  }
  if (running(s.update_step)) return;
  if (pending) {
    pending->set_state(s.update_step == 4 ? CmdState::success() : CmdState::faild(failure));
    pending.reset();
  }
  data.reset();
}

}  // namespace controller::executor::ota
