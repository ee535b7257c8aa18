/*
 * Fills the outgoing CAN frame and interprets the incoming one, both steered by the state in the
 * Context. send() counts through Init and probes the addresses, receive() collects those that
 * answer, and then firmware identities are read until Running begins. In Running the joint slots
 * carry control values plus either a status query or a queued parameter write, while slot 6 serves
 * the other devices in turn. Modbus requests travel through the flange in pieces, sent by
 * modbus_tunnel() and collected by modbus_answer(). joint_query, modbus_send and modbus_recv carry
 * unfinished work from one cycle to the next.
 */
#include "controller/ethercat_arm/can_scheduler.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "controller/common/buttons.hpp"
#include "controller/common/flange.hpp"
#include "controller/net/debug.hpp"
#include "util/linalg.hpp"
#include "util/log.hpp"

namespace controller::ethercat_arm::can_exec {

namespace {

constexpr std::string_view kTarget = "controller::net::can::exec";

namespace st = common::state::st;
namespace modbus = ::controller::net::modbus;
using common::buttons::ButtonState;
using common::context::Context;
using ::controller::status::JointFlags;

constexpr std::uint8_t kInitCycles = 24;
// Frames spent on one address before the scan moves on: the count runs from 10 down, and the frame
// that brings it to 0 is still sent to the old address.
constexpr std::uint8_t kScanRetry = 10;
// IoDevice numbers of the button sources on the bus.
constexpr std::int32_t kFlangeDi = 1;
constexpr std::int32_t kShoulder = 11;
constexpr std::int32_t kFlangeBtn = 12;

constexpr std::uint8_t num(RealQueryCmd q) noexcept { return static_cast<std::uint8_t>(q); }
constexpr RealQueryCmd query(std::uint8_t v) noexcept { return static_cast<RealQueryCmd>(v); }

// The address the scan probes after `a`; Empty ends the scan.
constexpr Address next_scan(Address a) noexcept {
  switch (a) {
    case Address::Empty: return Address::Empty;
    case Address::Led: return Address::Dial;
    case Address::Dial: return Address::CommBoard;
    case Address::CommBoard: return Address::TestBoard;
    case Address::TestBoard: return Address::Empty;
    // Addresses without a case of their own step to the next number, so the numeric order of the
    // enum is part of the scan order.
    default: return static_cast<Address>(static_cast<std::uint8_t>(a) + 1);
  }
}

// The gesture a device reports itself as a key code: 1 Up, 2 LongDown, 3 one click, 4 two clicks.
std::pair<ButtonState, std::int32_t> key_gesture(std::uint8_t k) noexcept {
  switch (k) {
    case 1: return {ButtonState::Up, 0};
    case 2: return {ButtonState::LongDown, 0};
    case 3: return {ButtonState::Click, 1};
    case 4: return {ButtonState::Click, 2};
    default: return {ButtonState::Empty, 0};
  }
}

constexpr bool printable(char c) noexcept {
  return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
}

// Sets characters 2k and 2k + 1 of `text`, padding it with '*' up to 2k + 2 characters.
void put_pair(::controller::status::Text& text, std::size_t k, std::uint8_t b6, std::uint8_t b7) noexcept {
  std::array<char, ::controller::status::Text::kCapacity> chars{};
  const std::string_view old = text.view();
  std::size_t n = old.size();
  std::copy(old.begin(), old.end(), chars.begin());
  // A pair that would not fit is dropped whole. Otherwise pairs may come in any order: k = 2 on an
  // empty text pads it to six '*' and sets characters 4 and 5, and a later k = 0 fills the front
  // without shortening it.
  if (2 * k + 2 > chars.size()) return;
  while (n < 2 * k + 2) chars[n++] = '*';
  chars[2 * k] = static_cast<char>(b6 & 0x7F);
  chars[2 * k + 1] = static_cast<char>(b7 & 0x7F);
  text.assign(std::string_view(chars.data(), n));
}

// Strips both ends only; unprintable characters in the middle stay. A space counts as unprintable
// here, because the accepted range starts at 0x21.
void trim(::controller::status::Text& text) noexcept {
  std::string_view v = text.view();
  while (!v.empty() && !printable(v.front())) v.remove_prefix(1);
  while (!v.empty() && !printable(v.back())) v.remove_suffix(1);
  // `v` points into `text` itself, so the remainder is copied out before `text` is overwritten.
  const ::controller::status::Text copy(v);
  text = copy;
}

// Low byte first: 0x1234 becomes arg1 = 0x34 and arg2 = 0x12. receive_running() joins the error
// bits in the same order.
void put_arg(joint::JointSendData& d, std::uint16_t v) noexcept {
  d.arg1 = static_cast<std::uint8_t>(v & 0xFF);
  d.arg2 = static_cast<std::uint8_t>(v >> 8);
}

std::uint8_t clamp_byte(double v) noexcept {
  // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
  // be undefined.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

template <class Flags>
bool flag(const Flags& f, std::size_t i) noexcept {
  // An index past the end reads as false, so callers may pass lists shorter than the joint or
  // output count.
  return i < f.size() && f[i];
}

}  // namespace

// Compares each received slot with what was sent in it. If the address matches but the query
// differs, the received query is replaced by the sent one, because receive() picks the meaning of
// the payload by that field. A reply from another address is logged and left as it is.
void fix_param(CanRecvFrame& recv, const CanSendFrame& send) noexcept {
  for (std::size_t i = 0; i < kSlots; ++i) {
    const ExtId& s = send.can[i].extid;
    ExtId& r = recv.can[i].extid;
    if (s.address == Address::Empty) {
      util::log::warn(kTarget, "can send to address 0, it will broadcast");
      continue;
    }
    if (r.address == s.address && r.real_query_cmd == s.real_query_cmd) continue;
    util::log::info(kTarget, "can{} send: {}({}), recv: {}({}).", i, s.address, s.real_query_cmd, r.address,
                    r.real_query_cmd);
    if (r.address == s.address) r.real_query_cmd = s.real_query_cmd;
  }
}

Can::Can(std::optional<modbus_common::ModbusReceiver> modbus, ExecutorLink& executors) noexcept
    : modbus_rx_(std::move(modbus)), executors_(&executors) {}

// ---- sending ----

void Can::send(Context& ctx, CanSendFrame& frame) noexcept {
  // Resetting first means that every early return below still leaves a complete frame with no
  // leftovers from the previous cycle.
  frame.reset(ctx.joint_count);
  if (const auto* init = std::get_if<st::Init>(&ctx.state)) {
    // A count that starts at 0 is raised by 24 calls, and the 25th moves on to ReadComboard.
    if (init->cycles < kInitCycles) {
      ctx.set_state(st::Init{static_cast<std::uint8_t>(init->cycles + 1)});
    } else {
      ctx.set_state(st::ReadComboard{});
    }
    return;
  }
  if (const auto* scan = std::get_if<st::ConnectDevice>(&ctx.state)) {
    frame.can[6].extid.address = scan->device;
    // Worked on as a copy, since set_state() replaces the value that `scan` points to.
    st::ConnectDevice next = *scan;
    // The test for 0 comes first so that the unsigned counter is not decremented past zero.
    if (next.retry == 0 || --next.retry == 0) {
      next = st::ConnectDevice{next_scan(scan->device), kScanRetry};
    }
    if (next.device != Address::Empty) {
      ctx.set_state(next);
      return;
    }
    util::log::info(kTarget, "joints: [{}]", fmt::join(joints, ", "));
    util::log::info(kTarget, "devices: [{}]", fmt::join(devices, ", "));
    // Overwrites the probe set above: the scan has ended, and this frame already asks the flange
    // for its identity. The last address scanned therefore gets one probe fewer than the others.
    frame.can[6].extid.address = Address::Flange;
    st::ReadDevice rd;
    rd.joints.fill(RealQueryCmd::CheckPartition);
    rd.other_device = {Address::Flange, RealQueryCmd::CheckPartition};
    identify_cycles = 0;
    ctx.set_state(rd);
    return;
  }
  if (std::holds_alternative<st::ReadDevice>(ctx.state)) {
    send_read_device(ctx, frame);
    return;
  }
  if (const auto* run = std::get_if<st::Running>(&ctx.state)) {
    // receive() applies the same condition, so until the arm is ready the reset frame goes out and
    // answers are ignored.
    if (!ctx.st().arm_ready()) return;
    RealQueryCmd q = run->joints;
    // `q` goes in as the current status query and comes back as the next one. On false the advance
    // is discarded, so the same query is used again in a later cycle.
    if (send_running(ctx, frame, q)) ctx.set_state(st::Running{q});
  }
  // Resetting, ReadComboard, ArmPower: the reset frame goes out.
}

// Repeats the pending query of each joint and of the one other device being identified. Nothing
// advances here; receive_read_device() moves a query on when its answer arrives, so an unanswered
// one is simply sent again.
void Can::send_read_device(Context& ctx, CanSendFrame& frame) noexcept {
  st::ReadDevice rd = std::get<st::ReadDevice>(ctx.state);
  // A flange or LED ring that never answers would hold the start-up for ever: give up on it after a while.
  if (++identify_cycles > kIdentifyCycles) {
    // The LED ring gets a full allowance of its own instead of what the flange left over.
    identify_cycles = 0;
    if (rd.other_device.first == Address::Flange) {
      util::log::warn(kTarget, "flange did not tell its identity, going on without it");
      ctx.eventer.send(event::ev::ErrDriver{event::fault::FlangeCanFail{}});
      rd.other_device = {Address::Led, RealQueryCmd::CheckPartition};
      ctx.set_state(rd);
    } else {
      util::log::warn(kTarget, "led did not tell its identity, going on without it");
      ctx.eventer.send(event::ev::ErrDriver{event::fault::LedCanFail{}});
      finish_start_up(ctx);
      // finish_start_up() has already entered Running, so no identity query is added to this
      // frame. The flange branch falls through instead and asks the LED at once.
      return;
    }
  }
  const std::size_t nj = std::min(ctx.joint_count, kJointSlots);
  for (std::size_t i = 0; i < nj; ++i) frame.can[i].extid.real_query_cmd = rd.joints[i];
  frame.can[6].extid.address = rd.other_device.first;
  frame.can[6].extid.real_query_cmd = rd.other_device.second;
}

// Chooses one job for the joints' query field per cycle, in this order: a parameter write in
// progress, a partition switch, a zero setting, then the status round. Partition switch and zero
// setting return early, so their frames carry no control values and no device traffic; the other
// cases go on to both.
bool Can::send_running(Context& ctx, CanSendFrame& frame, RealQueryCmd& q) noexcept {
  auto& s = ctx.st();
  const std::size_t n = ctx.joint_count;
  const std::size_t nj = std::min(n, kJointSlots);
  // Runs before the choice below, so that a request found now sends its first value in this same
  // cycle.
  recieve_status_set(ctx);

  auto& jq = joint_query;
  if (jq.busy) {
    // A request walks from its first query to its last, one per cycle, then idles for `hold`
    // cycles and is closed in the cycle after. Enable, a single query, is sent in cycle 1, waits
    // in cycle 2 and is completed in cycle 3.
    if (num(jq.current) <= num(jq.end)) {
      for (std::size_t i = 0; i < nj; ++i) {
        auto& slot = frame.can[i];
        if (jq.enabled[i]) {
          slot.extid.real_query_cmd = jq.current;
          if (auto* d = std::get_if<joint::JointSendData>(&slot.data)) put_arg(*d, jq.values[i][num(jq.current)]);
        } else {
          // A joint left out of the request gets no query, but still receives its control value
          // further down.
          slot.extid.real_query_cmd = RealQueryCmd::Empty;
        }
      }
      jq.current = next(jq.current);
    } else if (jq.hold > 0) {
      --jq.hold;
    } else {
      jq.busy = false;
      // The request flag is cleared only now, after the writes have gone out, so it stays visible
      // as pending while they run. Taking on_done out resets it for the next request.
      const OnDone done = std::exchange(jq.on_done, OnDone::None);
      switch (done) {
        case OnDone::None: break;
        case OnDone::Servo:
          s.servo_params.actual = s.servo_params.target;
          s.servo_send.reset();
          break;
        case OnDone::Enable: s.joint_enable_send.reset(); break;
        case OnDone::Brake: s.joint_brake_send.reset(); break;
        case OnDone::Init:
          // Forgets the old flags; the RefeInit answers of the status round fill them in again.
          s.joint_inited.assign(n, false);
          s.joint_init_send.reset();
          break;
        case OnDone::ExtraServo:
          s.extra_servo_params.actual = s.extra_servo_params.target;
          s.extra_servo_send.reset();
          break;
        case OnDone::ExtraServoReset: s.extra_servo_reset.reset(); break;
      }
    }
  } else if (s.switch_partition.pending()) {
    const auto req = std::exchange(s.switch_partition, ::controller::status::PartitionSwitch{});
    // Limited before narrowing: device 256 would otherwise become 0, the broadcast address.
    const Address a = address_from_raw(static_cast<std::uint8_t>(std::min<std::uint32_t>(req.device, 255)));
    // Joint addresses start at 1 and map to slots 0 upwards; other devices use slot 6.
    auto& slot = frame.can[is_joint(a) ? static_cast<std::size_t>(a) - 1 : 6];
    slot.extid.address = a;
    slot.extid.real_query_cmd = RealQueryCmd::SwitchPartition;
    UnknownData d{a, {}};
    // Partitions above 3 count as 3: partition 2 gives 0xFC, partition 7 gives 0xFD.
    d.data[2] = static_cast<std::uint8_t>(0xFA + std::min<std::uint32_t>(req.partition, 3));
    slot.data = d;
    return false;
  } else if (s.set_zero_flags) {
    const JointFlags flags = *s.set_zero_flags;
    // Consumed before it is checked, so a request without values is dropped instead of blocking
    // the status round in later cycles.
    s.set_zero_flags.reset();
    const auto values = std::exchange(s.set_zero_values, std::nullopt);
    if (!values) return false;
    for (std::size_t i = 0; i < nj; ++i) {
      auto& slot = frame.can[i];
      slot.extid.real_query_cmd = flag(flags, i) ? RealQueryCmd::SetZero : RealQueryCmd::Empty;
      const double z = i < values->size() ? (*values)[i] : 0.0;
      if (auto* d = std::get_if<joint::JointSendData>(&slot.data)) put_arg(*d, joint::rotary_position_to_raw(z));
    }
    return false;
  } else if (num(q) >= num(RealQueryCmd::Error) && num(q) <= num(RealQueryCmd::RefeInit)) {
    for (std::size_t i = 0; i < nj; ++i) {
      frame.can[i].extid.real_query_cmd = q;
      if (auto* d = std::get_if<joint::JointSendData>(&frame.can[i].data)) d->arg1 = 0x0F;
    }
    // The status round goes from Error to RefeInit and starts over.
    q = q == RealQueryCmd::RefeInit ? RealQueryCmd::Error : next(q);
  } else {
    // Reached when Running starts with Empty: this cycle carries no status query, and the next one
    // begins with Error.
    q = RealQueryCmd::Error;
  }

  // Control values.
  for (std::size_t i = 0; i < nj; ++i) {
    auto* d = std::get_if<joint::JointSendData>(&frame.can[i].data);
    if (d == nullptr) continue;
    // In a mode other than 0 or 1 the slot keeps the control command and values that the reset
    // gave it.
    if (s.motion_mode == 1) {
      const double t = i < s.joint_cmd_torque.size() ? s.joint_cmd_torque[i] : 0.0;
      if (std::fabs(t) > 1000.0) util::log::error(kTarget, "torque too large");
      const std::int16_t raw = joint::torque_to_raw(t, i);
      frame.can[i].extid.real_ctrl_cmd = RealCtrlCmd::Torque;
      // The same raw torque goes out twice, as its unsigned bit pattern in `cmd` and as a signed
      // number: -1 is 0xFFFF in `cmd`.
      d->cmd = static_cast<std::uint16_t>(raw);
      d->torque = raw;
    } else if (s.motion_mode == 0) {
      const double p = i < s.joint_cmd_pos.size() ? s.joint_cmd_pos[i] : 0.0;
      frame.can[i].extid.real_ctrl_cmd = RealCtrlCmd::Position;
      d->cmd = flag(ctx.is_linear, i) ? joint::linear_position_to_raw(p) : joint::rotary_position_to_raw(p);
    }
  }

  return send_device(ctx, frame.can[6]);
}

// Fills slot 6 for the device whose turn it is. Pending settings stay in the status until that
// device is served, so how soon they go out depends on the number of devices. False means that the
// caller must not advance the status query.
bool Can::send_device(Context& ctx, CanSend& slot) noexcept {
  auto& s = ctx.st();
  const Address d = next_device();
  slot.extid.address = d;
  switch (d) {
    case Address::Led: {
      led::LedSendData p;
      // Fields not set below keep their defaults; a setting is sent once and then no longer
      // pending.
      if (s.pending_led) {
        s.current_led = *s.pending_led;
        s.pending_led.reset();
        const auto& l = s.current_led;
        p.mode = static_cast<std::uint8_t>(l.mode);
        p.speed = static_cast<std::uint8_t>(l.speed);
        const auto color = [&](std::size_t k) {
          return static_cast<std::uint8_t>(k < l.colors.size() ? l.colors[k] : 0);
        };
        p.color1 = color(0);
        p.color2 = color(1);
        p.color3 = color(2);
        p.color4 = color(3);
      }
      // 3 stands for "no fan change pending" and is put back once the value is taken.
      if (s.pending_fan != 3) {
        s.current_fan = s.pending_fan;
        s.pending_fan = 3;
        p.fan = static_cast<std::uint8_t>(s.current_fan);
      }
      // 4 stands for "no volume change pending". The voice has no marker of its own, so a new
      // voice goes out only together with a volume.
      if (s.pending_volume != 4) {
        s.current_voice = s.pending_voice;
        s.current_volume = s.pending_volume;
        s.pending_volume = 4;
        p.voice = static_cast<std::uint8_t>(s.current_voice);
        p.volume = static_cast<std::uint8_t>(s.current_volume);
      }
      slot.data = p;
      return true;
    }
    case Address::Claw: {
      claw::ClawSendData p;
      // Amplitude and force are sent at every turn of the claw, changed or not. Fractions are cut
      // off: 254.9 becomes 254.
      p.amplitude = clamp_byte(s.claw_amplitude_cmd);
      p.force = clamp_byte(s.claw_force_cmd);
      if (s.claw_force_sent != s.claw_force_cmd) s.claw_force_sent = s.claw_force_cmd;
      slot.data = p;
      return true;
    }
    case Address::Flange: {
      const auto kind = common::flange::kind_of(s.flange_firmware);
      const std::uint8_t m = s.flange_firmware.major();
      if (kind != common::flange::Kind::Can && kind != common::flange::Kind::Modbus) {
        util::log::warn(kTarget, "unknown flange version: {}", m);
        slot.data = led::LedSendData{};
        // The joint values already in the frame still go out; only the status query stays where it
        // is.
        return false;
      }
      std::uint8_t mask = 0;
      const std::uint64_t outputs = ctx.config.cfg.flange_do_num;
      for (std::uint64_t k = 0; k < outputs; ++k) {
        // Output k sets bit k % 8, so outputs 0 and 2 alone give 5. Missing entries count as off.
        if (flag(s.flange_do, k)) mask = static_cast<std::uint8_t>(mask | 1u << (k % 8));
      }
      flange::FlangeSendData p;
      p.version = m;
      // Major version 3 expects the outputs in byte 2 and can carry Modbus pieces beside them; the
      // others take the outputs in byte 0.
      if (m == 3) {
        p.data[2] = mask;
        modbus_tunnel(ctx, slot, p);
      } else {
        p.data[0] = mask;
      }
      slot.data = p;
      return true;
    }
    default: return true;  // address only
  }
}

void Can::modbus_tunnel(Context& ctx, CanSend& slot, flange::FlangeSendData& payload) noexcept {
  // The last request is completely sent and its reply is still awaited. modbus_answer() clears
  // this flag, and until then nothing new may start, as there is only one pair of buffers.
  if (modbus_sent) return;
  auto& r = modbus_send;
  const std::uint64_t now = ctx.st().clock_ms;
  // Three cases in order: pieces left to send, a retry of a finished request, or a fresh request
  // from the queue. A retry comes before a fresh request, so the queue waits until the current one
  // is answered or given up.
  if (r.cursor < r.buf.size()) {
    // still sending
  } else if (r.retry > 0) {
    flange::resend(r);
    // Every transmission gets its own reply window.
    modbus_deadline = now + modbus_window;
  } else {
    if (!modbus_rx_) return;
    auto data = modbus_rx_->take_data();
    if (!data) return;
    // The extra byte is the device address stored in front of the request.
    if (data->request.pdu.size() + 1 > r.buf.capacity()) {
      util::log::error(kTarget, "failed to encode modbus request: {} bytes", data->request.pdu.size());
      return;  // the request and its reply channel are dropped: the requester sees it closed
    }
    r.buf.clear();
    r.buf.push_back(data->address);
    for (std::uint8_t b : data->request.pdu) r.buf.push_back(b);
    r.retry = data->retry;
    r.cursor = 0;
    // The window is kept as well as the deadline, because a retry has to compute a new deadline
    // from it.
    modbus_window = modbus_common::reply_window_ms(data->timeout);
    modbus_deadline = now + modbus_window;
    // A requester whose channel is still held gets Timeout before the channel is replaced, so it
    // learns the outcome.
    if (modbus_rsp_ch) (void)modbus_rsp_ch->send(std::unexpected(modbus_common::ErrorKind::Timeout));
    modbus_rsp_ch = std::move(data->rsp_ch);
  }
  // Has to be decided before set_modbus() moves the cursor: the first piece is marked Start485,
  // later ones Running485.
  slot.extid.real_ctrl_cmd = r.cursor == 0 ? RealCtrlCmd::Start485 : RealCtrlCmd::Running485;
  (void)flange::set_modbus(payload, r);
  if (r.cursor >= r.buf.size()) modbus_sent = true;
}

Address Can::next_device() noexcept {
  // Without devices there is nothing to rotate through, and this avoids indexing an empty list;
  // send_device() then sets only the address.
  if (devices.empty()) return Address::Joint1;
  // The flange keeps its turn while a request is partly sent, so that the pieces follow one
  // another without other devices in between.
  if (!modbus_sent && modbus_send.cursor < modbus_send.buf.size()) return Address::Flange;
  const std::size_t got = modbus_recv.buf.size();
  // The same holds for a partly received reply. With 8 bytes expected, 6 received keeps the flange
  // (7 < 8) and 7 releases it, which is the point where modbus_answer() takes the reply as
  // complete.
  if (got >= 2 && modbus_recv.expected >= 2 && got + 1 < modbus_recv.expected) return Address::Flange;
  device_index = device_index + 1 >= devices.size() ? 0 : device_index + 1;
  return devices[device_index];
}

// Loads at most one pending request into joint_query. The order of the tests is their priority:
// servo gains, enable, brake, init, extra servo gains, extra servo reset. The rest stay set and
// are looked at again when the current one is done.
void Can::recieve_status_set(Context& ctx) noexcept {
  auto& jq = joint_query;
  // A request stays set while its values are being sent; without this check it would start again
  // from the first value every cycle.
  if (jq.busy) return;
  auto& s = ctx.st();
  const std::size_t n = ctx.joint_count;
  const std::size_t nj = std::min(n, kJointSlots);

  // Takes the request when its lists fit the joints; a misfit request is dropped.
  auto start = [&](std::optional<JointFlags>& request, std::size_t values, RealQueryCmd first, RealQueryCmd last,
                   OnDone done, auto&& fill) {
    if (request->size() != n || values != n) {
      request.reset();
      return;
    }
    for (std::size_t i = 0; i < nj; ++i) {
      fill(i);
      jq.enabled[i] = (*request)[i];
    }
    // Clears selections that an earlier request may have left in slots beyond the joint count.
    for (std::size_t i = nj; i < kJointSlots; ++i) jq.enabled[i] = false;
    jq.busy = true;
    jq.current = jq.start = first;
    jq.end = last;
    jq.hold = 1;
    jq.on_done = done;
  };
  auto put = [&](std::size_t i, RealQueryCmd q, std::int32_t v) {
    // Limited to the signed 16-bit range, then stored as its bit pattern: 40000 becomes 32767, and
    // -1 becomes 0xFFFF.
    jq.values[i][num(q)] = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(v, -32768, 32767)));
  };
  // Inverted on purpose of the command: true is sent as 0 and false as 1. The states read back in
  // receive_running() are not inverted; there, nonzero means true.
  auto flag01 = [](bool b) { return b ? 0 : 1; };

  if (s.servo_send) {
    const auto& t = s.servo_params.target;
    start(s.servo_send, t.size(), RealQueryCmd::PositionKp, RealQueryCmd::ServoSend, OnDone::Servo, [&](std::size_t i) {
      put(i, RealQueryCmd::PositionKp, joint::gain_to_raw(t[i].position_kp));
      put(i, RealQueryCmd::SpeedKp, joint::gain_to_raw(t[i].speed_kp));
      put(i, RealQueryCmd::SpeedIt, joint::integral_gain_to_raw(t[i].speed_it));
      put(i, RealQueryCmd::TorqueCmdFilter, joint::gain_to_raw(t[i].torque_cmd_filter));
    });
  } else if (s.joint_enable_send) {
    start(s.joint_enable_send, s.joint_enable_cmd.size(), RealQueryCmd::Enable, RealQueryCmd::Enable, OnDone::Enable,
          [&](std::size_t i) { put(i, RealQueryCmd::Enable, flag01(s.joint_enable_cmd[i])); });
  } else if (s.joint_brake_send) {
    start(s.joint_brake_send, s.joint_brake_cmd.size(), RealQueryCmd::Brake, RealQueryCmd::Brake, OnDone::Brake,
          [&](std::size_t i) { put(i, RealQueryCmd::Brake, flag01(s.joint_brake_cmd[i])); });
  } else if (s.joint_init_send) {
    start(s.joint_init_send, s.joint_init_cmd.size(), RealQueryCmd::Init, RealQueryCmd::Init, OnDone::Init,
          [&](std::size_t i) { put(i, RealQueryCmd::Init, flag01(s.joint_init_cmd[i])); });
  } else if (s.extra_servo_send) {
    const auto& t = s.extra_servo_params.target;
    start(s.extra_servo_send, t.size(), RealQueryCmd::AccPositionKp, RealQueryCmd::ServoActive, OnDone::ExtraServo,
          [&](std::size_t i) {
            const auto& p = t[i];
            put(i, RealQueryCmd::AccPositionKp, joint::gain_to_raw(p.acc_position_kp));
            put(i, RealQueryCmd::AccSpeedKp, joint::gain_to_raw(p.acc_speed_kp));
            put(i, RealQueryCmd::AccSpeedIt, joint::integral_gain_to_raw(p.acc_speed_it));
            put(i, RealQueryCmd::UniPositionKp, joint::gain_to_raw(p.uni_position_kp));
            put(i, RealQueryCmd::UniSpeedKp, joint::gain_to_raw(p.uni_speed_kp));
            put(i, RealQueryCmd::UniSpeedIt, joint::integral_gain_to_raw(p.uni_speed_it));
            put(i, RealQueryCmd::DecPositionKp, joint::gain_to_raw(p.dec_position_kp));
            put(i, RealQueryCmd::DecSpeedKp, joint::gain_to_raw(p.dec_speed_kp));
            put(i, RealQueryCmd::DecSpeedIt, joint::integral_gain_to_raw(p.dec_speed_it));
          });
  } else if (s.extra_servo_reset) {
    // A reset has no value list, so the joint count is passed for it and only the length of the
    // request is checked.
    start(s.extra_servo_reset, n, RealQueryCmd::ServoReset, RealQueryCmd::ServoReset, OnDone::ExtraServoReset,
          [](std::size_t) {});
  }
}

// ---- receiving ----

void Can::receive(Context& ctx, const CanRecvFrame& frame) noexcept {
  if (std::holds_alternative<st::ArmPower>(ctx.state)) {
    receive_arm_power(ctx, frame);
  } else if (std::holds_alternative<st::ConnectDevice>(ctx.state)) {
    for (const auto& slot : frame.can) {
      const Address a = slot.extid.address;
      // An empty address means that nobody answered in this slot.
      if (a == Address::Empty) continue;
      auto& list = is_joint(a) ? joints : devices;
      // An address is probed several times, so repeated answers are filtered out. The order of
      // first answers becomes the order in which next_device() serves the devices.
      if (std::find(list.begin(), list.end(), a) == list.end()) (void)list.push_back(a);
    }
  } else if (std::holds_alternative<st::ReadDevice>(ctx.state)) {
    receive_read_device(ctx, frame);
  } else if (std::holds_alternative<st::Running>(ctx.state)) {
    if (ctx.st().arm_ready()) receive_running(ctx, frame);
  }
}

// Waits until the arm has power and one frame holds an answer from every joint, each in its own
// slot. Everything remembered from an earlier run is then dropped and the device scan starts at
// the flange.
void Can::receive_arm_power(Context& ctx, const CanRecvFrame& frame) noexcept {
  if (!ctx.st().arm_power) return;
  const std::size_t nj = std::min(ctx.joint_count, kJointSlots);
  for (std::size_t i = 0; i < nj; ++i) {
    if (frame.can[i].extid.address != joint_address(i + 1)) return;
  }
  joints.clear();
  devices.clear();
  // Old speeds would otherwise be mixed into the first acceleration fits after the restart.
  for (auto& h : speed_history) h.clear();
  last_joint_error.fill(joint::JointError{});
  modbus_sent = false;
  modbus_deadline = 0;
  // The waiting requester is told before the buffers its request lives in are cleared.
  if (modbus_rsp_ch) {
    (void)modbus_rsp_ch->send(std::unexpected(modbus_common::ErrorKind::Disconnected));
    modbus_rsp_ch.reset();
  }
  modbus_recv = flange::ModbusRecvData{};
  modbus_send = flange::ModbusSendData{};
  ctx.set_state(st::ConnectDevice{Address::Flange, kScanRetry});
}

void Can::finish_start_up(Context& ctx) noexcept {
  auto& s = ctx.st();
  ctx.sync_pose();
  s.arm_initialised = true;
  // Makes the first cycles of Running send the servo gains to all joints, ahead of the status
  // round.
  s.servo_send = JointFlags(ctx.joint_count, true);
  // A write left unfinished by an earlier run would otherwise go on and hold back the request set
  // above.
  joint_query.busy = false;
  ctx.set_state(st::Running{RealQueryCmd::Empty});
}

// Stores each answer in the firmware record of its sender and derives the next query from the one
// answered: partition, then the version in pairs of characters, then the serial number in pairs,
// then Empty. The flange is identified first, the LED after it, and the LED's last answer ends the
// start-up.
void Can::receive_read_device(Context& ctx, const CanRecvFrame& frame) noexcept {
  auto& s = ctx.st();
  st::ReadDevice rd = std::get<st::ReadDevice>(ctx.state);
  for (const auto& slot : frame.can) {
    const Address a = slot.extid.address;
    ::controller::status::FirmwareInfo* fw = nullptr;
    if (is_joint(a)) {
      const std::size_t i = static_cast<std::size_t>(a) - 1;
      if (i >= s.joints_firmware.capacity()) continue;
      // The list grows up to the joint that answered; the pointer is taken after the resize.
      if (i >= s.joints_firmware.size()) s.joints_firmware.resize(i + 1);
      fw = &s.joints_firmware[i];
    } else if (a == Address::Flange) {
      fw = &s.flange_firmware;
    } else if (a == Address::Led) {
      fw = &s.led_firmware;
    } else {
      continue;
    }
    const RealQueryCmd q = slot.extid.real_query_cmd;
    const auto bytes = degrade(slot.data);
    const std::uint8_t b6 = bytes[6], b7 = bytes[7];
    RealQueryCmd following;
    bool done = false;
    if (q == RealQueryCmd::CheckPartition) {
      fw->partition = joint::partition_from_answer(b6);
      following = RealQueryCmd::Version0_1;
    } else if (num(q) >= num(RealQueryCmd::Version0_1) && num(q) <= num(RealQueryCmd::Version16_17)) {
      // The distance from the first query is the pair index: the second version query has k = 1
      // and sets characters 2 and 3.
      put_pair(fw->version, num(q) - num(RealQueryCmd::Version0_1), b6, b7);
      following = next(q);
    } else if (num(q) >= num(RealQueryCmd::SN0_1) && num(q) <= num(RealQueryCmd::SN12_13)) {
      put_pair(fw->sn, num(q) - num(RealQueryCmd::SN0_1), b6, b7);
      if (q != RealQueryCmd::SN12_13) {
        following = next(q);
      } else {
        // Trimming waits for the last pair, since put_pair() works with fixed positions that an
        // earlier trim would shift.
        trim(fw->version);
        trim(fw->sn);
        following = RealQueryCmd::Empty;
        done = true;
      }
    } else {
      continue;
    }
    if (is_joint(a)) {
      rd.joints[static_cast<std::size_t>(a) - 1] = following;
    } else if (a == rd.other_device.first) {
      // An answer from the flange or LED while the other one is being identified updates the
      // firmware record, but not the progress.
      if (!done) {
        rd.other_device.second = following;
      } else if (a == Address::Flange) {
        rd.other_device = {Address::Led, RealQueryCmd::CheckPartition};
        identify_cycles = 0;
      } else {
        finish_start_up(ctx);
        // Leaves before the set_state() below, which would put the state back from Running to
        // ReadDevice.
        return;
      }
    }
  }
  ctx.set_state(rd);
}

void Can::receive_running(Context& ctx, const CanRecvFrame& frame) noexcept {
  auto& s = ctx.st();
  // Grows with the length of the device rotation: 3 devices give 30.
  const std::uint64_t presses = 10 * devices.size();
  const RealCtrlCmd slot6_ctrl = frame.can[6].extid.real_ctrl_cmd;
  for (const auto& slot : frame.can) {
    if (const auto* d = std::get_if<joint::JointRecvData>(&slot.data)) {
      // The empty address 0 wraps to a huge index here and is rejected by the next line.
      const std::size_t i = static_cast<std::size_t>(slot.extid.address) - 1;
      if (i >= kJointSlots) continue;
      switch (slot.extid.real_query_cmd) {
        case RealQueryCmd::Error: {
          const auto e = joint::JointError::from_bits(static_cast<std::uint16_t>(d->arg1 | d->arg2 << 8));
          // Errors are compared with the last ones seen, so a lasting error is logged and handled
          // once. A change to "no error" is logged but not passed to the executors.
          if (e != last_joint_error[i]) {
            util::log::warn(kTarget, "joint[{}] error: {}", i, e);
            if (e.any()) executors_->joint_error(ctx, i + 1, e);
            last_joint_error[i] = e;
          }
          break;
        }
        case RealQueryCmd::Temperature:
          if (i < s.joint_temp.size()) s.joint_temp[i] = joint::status_value(d->arg1, d->arg2);
          break;
        case RealQueryCmd::Voltage:
          if (i < s.joint_voltage.size()) s.joint_voltage[i] = joint::status_value(d->arg1, d->arg2);
          break;
        case RealQueryCmd::Dccurrent:
          if (i < s.joint_current.size()) s.joint_current[i] = joint::status_value(d->arg1, d->arg2);
          break;
        case RealQueryCmd::RefeEn:
          if (i < s.joint_enabled.size()) s.joint_enabled[i] = d->arg1 != 0;
          break;
        case RealQueryCmd::RefeBrake:
          if (i < s.joint_brake.size()) s.joint_brake[i] = d->arg1 != 0;
          break;
        case RealQueryCmd::RefeInit:
          if (i < s.joint_inited.size()) s.joint_inited[i] = d->arg1 != 0;
          break;
        default: break;
      }
      // Collected here and written for all joints at once after the loop; a joint missing from
      // this frame keeps its previous raw position.
      raw_position[i] = d->position;
      if (i < s.joint_actual_vel.size()) s.joint_actual_vel[i] = joint::speed_from_raw(d->speed);
      if (i < s.joint_actual_torque.size()) s.joint_actual_torque[i] = joint::torque_from_raw(d->torque, i);
      auto& h = speed_history[i];
      if (h.full()) {
        // Cannot happen (cut at 15), but never lose the newest sample.
        std::copy(h.end() - 4, h.end(), h.begin());
        h.resize(4);
      }
      (void)h.push_back(i < s.joint_actual_vel.size() ? s.joint_actual_vel[i] : 0.0);
      if (h.size() >= 5) {
        // The fit covers the newest five speeds at a spacing of 0.01; with fewer samples the
        // acceleration is left unchanged.
        if (auto fit = util::linalg::lstsq(std::span<const double>(h.end() - 5, 5), 0.01)) {
          if (i < s.joint_actual_acc.size()) s.joint_actual_acc[i] = fit->first;
        }
      }
      // Four samples are kept, so the next one already makes five and the fit goes on without a
      // gap. The copying is needed once per 11 samples.
      if (h.size() >= 15) {
        std::copy(h.end() - 4, h.end(), h.begin());
        h.resize(4);
      }
    } else if (const auto* d = std::get_if<led::LedRecvData>(&slot.data)) {
      const std::uint8_t m = s.led_firmware.major();
      // Major version 1 recognises gestures itself and sends a key code. Version 2 sends the bare
      // key level, where 0 means pressed, and update_button() is given that level instead.
      if (m == 1) {
        const auto [state, value] = key_gesture(d->key1);
        executors_->set_button_state(ctx, kShoulder, 0, state, value);
      } else if (m == 2) {
        const bool pressed = d->key1 == 0;
        if (s.shoulder_btn.size() > 0) s.shoulder_btn[0] = pressed;
        executors_->update_button(ctx, kShoulder, 0, pressed, presses);
      }
    } else if (const auto* d = std::get_if<flange::FlangeRecvData>(&slot.data)) {
      receive_flange(ctx, *d, slot6_ctrl);
    } else if (const auto* d = std::get_if<claw::ClawRecvData>(&slot.data)) {
      executors_->write_claw_amplitude(ctx, d->amplitude);
    } else if (const auto* d = std::get_if<dial::DialRecvData>(&slot.data)) {
      // Scales by 1000: a raw 1500 is stored as 1.5.
      for (std::size_t k = 0; k < 4; ++k) s.dial_values[k] = d->value[k] / 1000.0;
    }
  }
  executors_->write_joint_pose_raw(ctx, std::span<const std::uint16_t>(raw_position));
}

void Can::receive_flange(Context& ctx, const flange::FlangeRecvData& payload, RealCtrlCmd slot6_ctrl) noexcept {
  auto& s = ctx.st();
  const auto kind = common::flange::kind_of(s.flange_firmware);
  // An unknown kind is turned into 0, so the range check below rejects it whatever major version
  // it reports.
  const std::uint8_t m = kind == common::flange::Kind::Can || kind == common::flange::Kind::Modbus
                             ? s.flange_firmware.major()
                             : 0;
  if (m < 1 || m > 3) {
    util::log::warn(kTarget, "unknown flange version: {}", s.flange_firmware.major());
    return;
  }
  const auto& d = payload.data;
  const std::uint64_t presses = 10 * devices.size();
  // Version 3 packs buttons and inputs into byte 6: bits 0 and 1 are the buttons, the inputs start
  // at bit 2. With d[6] = 0x06, input 0 is on, button 0 is pressed (bit clear) and button 1 is
  // not.
  const std::uint8_t x = m == 3 ? static_cast<std::uint8_t>(d[6] >> 2) : d[2];
  const std::uint64_t inputs = ctx.config.cfg.flange_di_num;
  for (std::uint64_t k = 0; k < inputs; ++k) {
    const bool bit = ((x >> (k % 8)) & 1) != 0;
    if (k < s.flange_di.size()) s.flange_di[k] = bit;
    executors_->update_button(ctx, kFlangeDi, static_cast<std::uint32_t>(k), bit, presses);
  }
  if (m == 1) {
    const auto [a0, v0] = key_gesture(d[0]);
    executors_->set_button_state(ctx, kFlangeBtn, 0, a0, v0);
    const auto [a1, v1] = key_gesture(d[1]);
    executors_->set_button_state(ctx, kFlangeBtn, 1, a1, v1);
  } else {
    const bool p0 = m == 2 ? d[0] == 0 : (d[6] & 1) == 0;
    const bool p1 = m == 2 ? d[1] == 0 : (d[6] & 2) == 0;
    if (s.flange_btn.size() > 0) s.flange_btn[0] = p0;
    if (s.flange_btn.size() > 1) s.flange_btn[1] = p1;
    executors_->update_button(ctx, kFlangeBtn, 0, p0, presses);
    executors_->update_button(ctx, kFlangeBtn, 1, p1, presses);
  }
  // Bytes 4 and 5 are read as a voltage only when the slot carries no 485 command; otherwise the
  // last voltage stays. A raw 2400 gives 24.0.
  if (slot6_ctrl == RealCtrlCmd::Empty) {
    s.flange_voltage = static_cast<std::int16_t>(d[4] | d[5] << 8) / 100.0;
  }
  if (m == 3) {
    // The payload is const, so the version is set on a copy.
    flange::FlangeRecvData p = payload;
    p.version = 3;
    modbus_answer(ctx, p, slot6_ctrl);
  }
}

// Collects the reply to the tunnelled request and settles it once: with the response, with Invalid
// for unusable bytes, or with Timeout. It either ends the wait, keeps the request for a retry, or
// adds the new piece and checks whether the reply is complete.
void Can::modbus_answer(Context& ctx, const flange::FlangeRecvData& payload, RealCtrlCmd c) noexcept {
  const bool waiting = modbus_rsp_ch.has_value();
  if (!waiting && !modbus_sent) return;
  // The wait ends at the deadline or when the flange reports End485. Clearing modbus_sent lets
  // modbus_tunnel() go on with a retry or a new request.
  if (modbus_sent && (ctx.st().clock_ms > modbus_deadline || c == RealCtrlCmd::End485)) {
    modbus_sent = false;
    if (!waiting) return;
    if (modbus_send.retry > 0) {
      (void)flange::take_pdo(modbus_recv);  // the next flange turn sends the request again
      return;
    }
    // Read before take_pdo(), which hands the collected bytes out. Fewer than two bytes count as
    // no reply, more as a broken one.
    const std::size_t got = modbus_recv.buf.size();
    const auto bytes = flange::take_pdo(modbus_recv);
    if (got < 2) {
      (void)modbus_rsp_ch->send(std::unexpected(modbus_common::ErrorKind::Timeout));
    } else {
      util::log::warn(kTarget, "Invalid data: [{}]", fmt::join(bytes, ", "));
      (void)modbus_rsp_ch->send(std::unexpected(modbus_common::ErrorKind::Invalid));
    }
    modbus_rsp_ch.reset();
    return;
  }
  if (c == RealCtrlCmd::Start485) {
    if (auto r = flange::new_modbus(payload)) modbus_recv = *r;
    if (modbus_recv.expected < 2) util::log::warn(kTarget, "invalid data: {}", payload);
  } else if (c == RealCtrlCmd::Running485) {
    // A continuation is accepted only after a valid start has set the expected length.
    if (modbus_recv.expected >= 2 && modbus_recv.buf.size() >= 2) {
      (void)flange::get_modbus(payload, modbus_recv.buf);
    } else {
      util::log::warn(kTarget, "invalid data: {}", payload);
    }
  }
  if (modbus_recv.expected >= 2 && modbus_recv.buf.size() + 1 >= modbus_recv.expected) {
    // The reply is here, so the remaining retries are cancelled; otherwise modbus_tunnel() would
    // send the same request again.
    modbus_send.retry = 0;
    modbus_sent = false;
    const auto answer = flange::take_pdo(modbus_recv);
    if (!modbus_rsp_ch) {
      util::log::warn(kTarget, "modbus none ch");
      return;
    }
    // Skips the first byte, the device address, which is not part of the response proper.
    auto response = modbus_common::Response::from(std::span<const std::uint8_t>(answer.span()).subspan(1));
    if (response) {
      (void)modbus_rsp_ch->send(std::move(*response));
    } else {
      util::log::warn(kTarget, "modbus fmt err: {}", modbus::display(response.error()));
      (void)modbus_rsp_ch->send(std::unexpected(modbus_common::ErrorKind::Invalid));
    }
    // Dropping the channel marks the request as settled, so later pieces cannot be sent to the
    // same requester.
    modbus_rsp_ch.reset();
  }
}

}  // namespace controller::ethercat_arm::can_exec
