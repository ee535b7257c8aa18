/*
 * Keeps the force at the tool in st.tcp_force, either set by command or read from a Modbus sensor.
 * exec stores a given wrench or selects the kind of source, and check_modbus then queries the
 * registers of that kind. An answer passes through sensor_wrench, which scales the registers, and
 * to_base, which turns the result by the tool's pose. exec and check_modbus share kind, address
 * and last_at; a failed or unreadable answer leaves the last force standing.
 */
#include "controller/executor/force.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "proto/rotation.hpp"
#include "util/log.hpp"

namespace controller::executor::force {

using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;
namespace pdu = ::controller::net::modbus;

namespace {

constexpr std::string_view kTarget = "controller::executor::force";
constexpr double kG = 9.8;

/// The register map of a kind: first register and count.
struct Map {
  std::uint16_t first;
  std::uint16_t count;
};
// A kind without registers to read gives none, and check_modbus then sends nothing.
std::optional<Map> map_of(std::uint32_t kind) noexcept {
  if (kind == Weight1) return Map{0, 2};
  if (kind == Torque6) return Map{170, 6};
  return std::nullopt;
}

double reg(const pdu::RegistersView& r, std::size_t i) noexcept {
  // Registers hold signed values: 65526 reads as -10. One missing from a short answer reads as 0.
  return i < r.size() ? static_cast<double>(static_cast<std::int16_t>(r[i])) : 0.0;
}

// The matrix is row by row: m[0] to m[2] make the new x.
vqz_translation rotate(const proto::rotation::Mat3& m, const vqz_translation& v) noexcept {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
          m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// A kind added here also needs a place in map_of if it is read over Modbus.
bool valid_kind(std::uint32_t kind) noexcept {
  return kind == Disable || kind == Instantaneous || kind == Continuous || kind == Weight1 || kind == Torque6;
}

}  // namespace

// For Torque6 a raw 250 gives a force of 24.5 (250 * 9.8 / 100) or a torque of 2.45 (250 * 9.8 /
// 1000). Any other kind fills only force z, from the second register.
vqz_wrench sensor_wrench(std::uint32_t kind, const pdu::RegistersView& r) noexcept {
  vqz_wrench w{{0, 0, 0}, {0, 0, 0}};
  if (kind == Torque6) {
    w.force = {reg(r, 0) * kG / 100.0, reg(r, 1) * kG / 100.0, reg(r, 2) * kG / 100.0};
    w.torque = {reg(r, 3) * kG / 1000.0, reg(r, 4) * kG / 1000.0, reg(r, 5) * kG / 1000.0};
  } else {
    w.force.z = reg(r, 1) * kG / 1000.0;
  }
  return w;
}

vqz_wrench to_base(const vqz_wrench& w, const status::CartesianPose& tcp) noexcept {
  // Without a known rotation the wrench stays in the sensor's axes.
  if (!tcp.has_rotation) return w;
  // The order gamma, beta, alpha matters: rotations do not commute, so swapping angles gives
  // another matrix.
  const auto m = proto::rotation::matrix_of_euler({tcp.rotation.gamma, tcp.rotation.beta, tcp.rotation.alpha});
  // Force and torque are only turned; no lever arm is added for the distance to the base.
  return vqz_wrench{rotate(m, w.force), rotate(m, w.torque)};
}

ForceExecutor::ForceExecutor() = default;

void ForceExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* force = std::get_if<cmd::ForceCmd>(&c.cmd());
  if (force == nullptr) return;
  c.set_state(CmdState::running());
  auto& st = ctx.st();
  if (const auto* set = std::get_if<cmd::force::SetForce>(force)) {
    // The last guard behind the robot handle's: a force that is not finite would end the next force mode.
    const vqz_wrench& w = set->wrench;
    // All six components are checked before the wrench is stored, so a refused command keeps the
    // old force.
    for (double v : {w.force.x, w.force.y, w.force.z, w.torque.x, w.torque.y, w.torque.z}) {
      if (!std::isfinite(v)) {
        c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
        return;
      }
    }
    st.tcp_force = set->wrench;
    monitor.push_success(c.take_sender(), kForceDelay);
    return;
  }
  const auto& k = std::get<cmd::force::SetForceKind>(*force);
  if (!valid_kind(k.kind)) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  if (k.kind == Continuous) {
    // The measured joint state, padded with zero points up to the model's joint count.
    std::array<vqz_joint_point, status::kMaxJoints> points{};
    const std::size_t dof = static_cast<std::size_t>(ctx.kdl.mc().joint_dof());
    // With a model of 7 joints and 6 measured ones, 7 points are passed and the last stays zero;
    // the array's size is the upper bound.
    const std::size_t n = std::min(std::max(dof, ctx.joint_count), points.size());
    for (std::size_t i = 0; i < ctx.joint_count && i < n && i < st.joint_actual_pos.size(); ++i) {
      points[i] = vqz_joint_point{st.joint_actual_pos[i], st.joint_actual_vel[i], st.joint_actual_acc[i],
                                  st.joint_actual_torque[i]};
    }
    if (auto r = ctx.kdl.mc().init_tcp_force2(std::span<const vqz_joint_point>(points.data(), n)); !r) {
      util::log::error(kTarget, "failed to init_tcp_force2: {}", r.error());
    }
  } else if (k.kind == Weight1 || k.kind == Torque6) {
    address = k.address;
    if (!ctx.flange.modbus(st.flange_firmware)) {
      c.set_state(CmdState::faild(CmdError::Kind::NotSupport));
      return;
    }
    // Makes the first query wait a full read interval.
    last_at = st.clock_ms;
  }
  // Set last, so a refused command leaves the previous kind in force.
  kind = k.kind;
  monitor.push_success(c.take_sender(), kForceDelay);
}

void ForceExecutor::check_modbus(Context& ctx) noexcept {
  auto& st = ctx.st();
  if (query) {
    if (!query->ready()) return;
    auto reply = query->try_recv();
    query.reset();
    last_at = st.clock_ms;
    // Two layers can fail: here no reply arrived at all, below the reply itself carries an error.
    if (!reply) {
      util::log::warn(kTarget, "force modbus data expire");
      return;
    }
    if (!*reply) {
      util::log::warn(kTarget, "force modbus recv err: {}", modbus_common::name(reply->error()));
      return;
    }
    const auto answer = (*reply)->decode();
    const auto* regs = answer ? std::get_if<pdu::rsp::ReadHoldingRegisters>(&*answer) : nullptr;
    if (regs == nullptr) {
      util::log::warn(kTarget, "force modbus recv unknown data: [{}]", fmt::join((*reply)->pdu.span(), ", "));
      return;
    }
    if (!map_of(kind)) util::log::error(kTarget, "force modbus recv unknown kind: {}", kind);
    st.tcp_force = to_base(sensor_wrench(kind, regs->registers), st.tcp_pose);
    return;
  }
  // Strictly later than the interval: with last_at 1000 and an interval of 50, the next query goes
  // out at 1051.
  if (!st.arm_ready() || st.clock_ms <= last_at + kReadInterval) return;
  const auto map = map_of(kind);
  if (!map) {
    util::log::error(kTarget, "force modbus send unknown kind: {}", kind);
    return;
  }
  const auto req = modbus_common::Request::encode(pdu::req::ReadHoldingRegisters{map->first, map->count});
  if (!req) return;
  // If the queue takes no request, last_at stays as it was and the next call tries again.
  if (auto rx = ctx.modbus.tx.send(reply_, address, *req, kSensorTimeout, kSensorRetry)) query.emplace(std::move(*rx));
}

}  // namespace controller::executor::force
