/*
 * Drives a gripper by keeping the wanted and measured opening and force in the status record. exec
 * stores the wanted values and set_claw writes them to a Modbus claw without awaiting the answer,
 * so a command finishes when a monitor predicate finds the status fields as wanted. Those fields
 * are refreshed by poll, which has one query in flight at a time and passes the reply to handle.
 * Losing arm power, or a request to power off, resets the record, and the claw then counts as
 * uninitialised.
 */
#include "controller/executor/claw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orvik/claw.pb.h"
#include "util/log.hpp"

namespace controller::executor::claw {

using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;
namespace pdu = ::controller::net::modbus;

namespace {

constexpr std::string_view kTarget = "controller::executor::claw";
/// Opening change (claw units) that restarts the settle time.
constexpr double kSignificant = 2.0;
constexpr std::uint64_t kSettleFrom = 500;   ///< ms after a change: settled (exclusive)
constexpr std::uint64_t kSettleTo = 800;     ///< ms after a change: too late, the wait restarts
constexpr std::uint64_t kSettleIdle = 3000;  ///< ms without a change: settled
constexpr std::uint64_t kInitDelay = 10;
constexpr std::uint64_t kWriteDelay = 100;
/// The exception answer "illegal data address" to the flags read: a claw without flags, initialised.
constexpr std::uint8_t kFlagsException = 0x83;
constexpr std::uint8_t kIllegalDataAddress = 2;

constexpr std::uint16_t holding(std::uint32_t reg) noexcept { return static_cast<std::uint16_t>(kRegisterBase + reg); }

/// A register value: held within 0..65535, truncated.
std::uint16_t word_of(double v) noexcept {
  if (!(v > 0)) return 0;  // also NaN
  // Clamped before the cast, since converting a double beyond the target's range is undefined:
  // 70000 gives 65535 and 12.9 gives 12.
  return static_cast<std::uint16_t>(std::min(v, 65535.0));
}

// A time stamp ahead of the clock counts as no time passed instead of wrapping to a huge span.
std::uint64_t since(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

bool near(double a, double b) noexcept { return std::abs(a - b) <= kTolerance; }

// Wanted and recorded values are made equal, so nothing looks pending to set_claw after a power
// cycle.
void reset(status::Status& st) noexcept {
  st.claw_inited = false;
  st.claw_amplitude = 0.0;
  st.claw_amplitude_cmd = 0.0;
  st.claw_force_sent = 100.0;
  st.claw_force_cmd = 100.0;
}

/// Queues a one-register write whose answer nobody awaits.
bool write_register(Context& ctx, std::uint8_t address, std::uint32_t reg, std::uint16_t value) noexcept {
  // True means the request was queued, not that the claw carried it out.
  auto req = modbus_common::Request::encode(pdu::req::WriteSingleRegister{holding(reg), value});
  return req && ctx.modbus.tx.send_unanswered(address, *req, kClawTimeout, kClawRetry).has_value();
}

struct Bytes {
  std::span<const std::uint8_t> b;
};

}  // namespace

}  // namespace controller::executor::claw

// A specialisation of a fmt template cannot sit inside the controller namespace and has to precede
// its first use, so that namespace is closed here and reopened below.
template <>
struct fmt::formatter<controller::executor::claw::Bytes> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const controller::executor::claw::Bytes& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "[{}]", fmt::join(v.b, ", "));
  }
};

namespace controller::executor::claw {

void write_claw_amplitude(Context& ctx, double amplitude) noexcept {
  auto& st = ctx.st();
  if (amplitude != st.claw_amplitude) {
    st.claw_amplitude = amplitude;
    // Drift is measured from the reference, not from the last reading, so slow creep adds up: from
    // a reference of 10, a reading of 11.5 changes nothing, but 12.5 restarts the wait.
    if (std::abs(amplitude - st.claw_amplitude_ref) > kSignificant) {
      st.claw_changed_at = st.clock_ms;
      st.claw_amplitude_ref = amplitude;
      st.claw_settled = false;
    }
  }
  if (!st.claw_settled) {
    const std::uint64_t d = since(st.clock_ms, st.claw_changed_at);
    // A reading must land inside the window to prove the claw settled: at 600 ms it does, at 400
    // ms it is too early, and at 900 ms the wait starts again.
    if (d > kSettleFrom && d < kSettleTo) {
      st.claw_settled = true;
    } else if (d > kSettleTo) {
      st.claw_changed_at = st.clock_ms;
    }
  }
}

SetClaw set_claw(Context& ctx, std::uint8_t address) noexcept {
  auto& st = ctx.st();
  if (!st.arm_ready()) return SetClaw::PowerOff;
  // Clears the settled flag of the previous move, which would otherwise complete the new command
  // at once.
  if (st.claw_amplitude != st.claw_amplitude_cmd) {
    st.claw_changed_at = st.clock_ms;
    st.claw_settled = false;
  } else if (st.claw_force_sent == st.claw_force_cmd) {
    return SetClaw::Done;
  }
  // A CAN claw takes the wanted values from the status record.
  if (!ctx.flange.modbus(st.flange_firmware)) return SetClaw::Done;
  const std::array<std::uint16_t, 2> values{word_of(st.claw_amplitude_cmd), word_of(st.claw_force_cmd)};
  // One request carries both values, so the force lands in the register right after Amplitude.
  auto req = modbus_common::Request::encode(pdu::req::WriteMultipleRegisters{holding(Amplitude), values});
  if (!req || !ctx.modbus.tx.send_unanswered(address, *req, kClawTimeout, kClawRetry)) return SetClaw::QueueFull;
  // Updated only once the request is queued; after a full queue the difference remains and a
  // repeated command sends again.
  st.claw_force_sent = st.claw_force_cmd;
  return SetClaw::Done;
}

ClawExecutor::ClawExecutor() = default;

void ClawExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* claw = std::get_if<cmd::ClawCmd>(&c.cmd());
  if (claw == nullptr) return;
  c.set_state(CmdState::running());
  // poll stops querying after too many failures, so a new command gives the claw another chance.
  claw_failures = 0;
  auto& st = ctx.st();
  const auto fail = [&](CmdError e) { c.set_state(CmdState::faild(e)); };
  /// Sends the wanted values; false (the command failed) when they could not be sent.
  const auto send = [&]() {
    switch (set_claw(ctx, claw_address)) {
      case SetClaw::Done: return true;
      case SetClaw::PowerOff: fail(CmdError::Kind::PowerOff); return false;
      case SetClaw::QueueFull: fail(CmdError::Kind::ChClose); return false;
    }
    return false;
  };

  if (const auto* init = std::get_if<cmd::claw::Init>(claw)) {
    if (!init->force && st.claw_inited) {
      monitor.push_success(c.take_sender(), kInitDelay);
      return;
    }
    // Cleared before the write, so the wait below ends only on a later flags answer; it also makes
    // poll ask for the flags.
    st.claw_inited = false;
    if (!write_register(ctx, claw_address, Init, 1)) return fail(CmdError::Kind::ChClose);
    monitor.push(c.take_sender(), [](Context& x, bool) { return x.st().claw_inited; }, kClawWait);
    return;
  }

  if (const auto* g = std::get_if<cmd::claw::SetGripper>(claw)) {
    // Both values are checked before either is stored, so a bad force cannot leave a new opening
    // behind.
    if ((g->amplitude && !std::isfinite(*g->amplitude)) || (g->force && !std::isfinite(*g->force))) {
      return fail(CmdError::Kind::InvalidData);
    }
    if (!st.claw_inited) return fail(CmdError::Kind::ClawUninit);
    // A value left out keeps its earlier setting, which is sent along with the new one.
    if (g->amplitude) st.claw_amplitude_cmd = *g->amplitude;
    if (g->force) st.claw_force_cmd = *g->force;
    if (!send()) return;
    // Settling counts as success for the opening, so a claw that stops short of it still
    // completes.
    monitor.push(
        c.take_sender(),
        [](Context& x, bool) {
          const auto& s = x.st();
          return (near(s.claw_amplitude, s.claw_amplitude_cmd) || s.claw_settled) &&
                 near(s.claw_force_sent, s.claw_force_cmd);
        },
        kClawWait);
    return;
  }

  const auto& w = std::get<cmd::claw::WriteGripper>(*claw);
  // The range test comes before the cast, keeping the address a non-negative int for the enum
  // check.
  if (!std::isfinite(w.value) || w.address > 0x7fffffffu || !orvik::claw::Address_IsValid(static_cast<int>(w.address))) {
    return fail(CmdError::Kind::InvalidData);
  }
  if (!st.claw_inited) return fail(CmdError::Kind::ClawUninit);
  const double v = w.value;
  // Writing an actual-value register is treated as setting the wanted value; it is not written
  // itself.
  switch (w.address) {
    case Amplitude:
    case ActualAmplitude:
      st.claw_amplitude_cmd = v;
      if (!send()) return;
      monitor.push(c.take_sender(),
                   [v](Context& x, bool) { return near(x.st().claw_amplitude, v) || x.st().claw_settled; }, kClawWait);
      return;
    case Force:
    case ActualForce:
      st.claw_force_cmd = v;
      if (!send()) return;
      monitor.push(c.take_sender(), [v](Context& x, bool) { return near(x.st().claw_force_sent, v); }, kClawWait);
      return;
    default:
      if (!write_register(ctx, claw_address, w.address, word_of(v))) return fail(CmdError::Kind::ChClose);
      monitor.push_success(c.take_sender(), kWriteDelay);
      return;
  }
}

void ClawExecutor::handle(Context& ctx, const modbus_common::Reply& reply) noexcept {
  auto& st = ctx.st();
  if (!reply) {
    ++claw_failures;
    util::log::warn(kTarget, "claw modbus recv err: {}", modbus_common::name(reply.error()));
    return;
  }
  // Any reply proves the link works, even one that cannot be decoded.
  claw_failures = 0;
  auto answer = reply->decode();
  if (!answer) {
    util::log::warn(kTarget, "claw modbus recv unknown data: {}", Bytes{reply->pdu.span()});
    return;
  }
  if (const auto* r = std::get_if<pdu::rsp::ReadHoldingRegisters>(&*answer)) {
    // The answer does not name the registers it came from, so its length tells: poll asks for two
    // when reading the opening and three when reading the flags.
    if (r->registers.size() == 2) {
      write_claw_amplitude(ctx, r->registers[0]);
    } else if (r->registers.size() == 3) {
      // Bit 0 clear means initialised: a first register of 2 does, 3 does not.
      st.claw_inited = (r->registers[0] & 1) == 0;
    }
  } else if (const auto* x = std::get_if<pdu::rsp::Custom>(&*answer)) {
    if (x->function == kFlagsException && x->data.size() == 1 && x->data[0] == kIllegalDataAddress) {
      st.claw_inited = true;
    } else {
      util::log::warn(kTarget, "claw modbus recv custom data: {} {}", x->function, Bytes{x->data});
    }
  } else {
    util::log::warn(kTarget, "claw modbus recv unknown data: {}", Bytes{reply->pdu.span()});
  }
}

void ClawExecutor::poll(Context& ctx) noexcept {
  auto& st = ctx.st();
  if (!st.arm_ready()) {
    if (claw_link_active) {
      claw_link_active = false;
      reset(st);
    }
    return;
  }
  const bool active = st.power_off_requested_at == 0;
  if (active != claw_link_active) {
    // Stored before the write below, so DisableInit is tried once per activation.
    claw_link_active = active;
    if (!active) {
      reset(st);
    } else if (!ctx.config.cfg.auto_init_claw && ctx.flange.modbus(st.flange_firmware) &&
               !write_register(ctx, claw_address, DisableInit, 1)) {
      util::log::info(kTarget, "failed to disable claw modbus init");
    }
  }
  if (st.power_off_requested_at != 0 || !ctx.flange.modbus(st.flange_firmware)) return;

  const std::uint64_t now = st.clock_ms;
  if (claw_query) {
    if (!claw_query->ready()) return;
    auto reply = claw_query->try_recv();
    claw_query.reset();
    // The poll interval counts from the answer, not from the request.
    claw_queried_at = now;
    if (!reply) {
      ++claw_failures;
      util::log::warn(kTarget, "claw modbus data expire");
    } else {
      handle(ctx, *reply);
    }
    return;
  }

  // Covers a claw whose readings never fell inside the settle window.
  if (since(now, st.claw_changed_at) > kSettleIdle) {
    st.claw_changed_at = now;
    st.claw_settled = true;
  }
  if (since(now, claw_queried_at) < kPollInterval || claw_failures > kMaxFailures) return;
  const bool inited = st.claw_inited;
  // At the wanted opening and settled there is nothing to learn, so the bus is left free until a
  // command changes that.
  if (inited && st.claw_settled && near(st.claw_amplitude, st.claw_amplitude_cmd)) return;
  // Initialised: the actual opening and force; otherwise the flags.
  const auto req = modbus_common::Request::encode(inited ? pdu::req::ReadHoldingRegisters{holding(ActualAmplitude), 2}
                                                         : pdu::req::ReadHoldingRegisters{holding(Flag), 3});
  // Starts as an error so that a failed encoding takes the same path as a full queue.
  std::expected<modbus_common::ReplyReceiver, modbus_common::ErrorKind> rx =
      std::unexpected(modbus_common::ErrorKind::Full);
  if (req) rx = ctx.modbus.tx.send(reply_, claw_address, *req, kClawTimeout, kClawRetry);
  if (!rx) {
    if (inited) {
      util::log::info(kTarget, "failed to query claw modbus data");
    } else {
      util::log::info(kTarget, "failed to query claw modbus flags");
    }
    // claw_queried_at is untouched, so the next poll may try again at once.
    return;
  }
  claw_query.emplace(std::move(*rx));
}

}  // namespace controller::executor::claw
