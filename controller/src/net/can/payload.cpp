#include "controller/net/can/payload.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "util/log.hpp"

namespace controller::net::can {

namespace {

constexpr std::string_view kTarget = "controller::net::can";

// Reads the listed fields of a payload in order; the first failure ends the read.
#define BUS_READ(var, width, type)                          \
  do {                                                      \
    auto v_ = r.read(width);                                \
    if (!v_) return std::unexpected(v_.error());            \
    var = static_cast<type>(*v_);                           \
  } while (false)
#define BUS_WRITE(value, width)                                       \
  do {                                                                \
    if (auto w_ = w.write(static_cast<std::uint64_t>(value), width); !w_) return w_; \
  } while (false)

// Truncates toward zero and clamps into a 16-bit signed range; NaN gives 0.
std::int16_t clamp_i16(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= -32768.0) return std::numeric_limits<std::int16_t>::min();
  if (t >= 32767.0) return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(t);
}

}  // namespace

namespace joint {

std::expected<JointSendData, bits::Error> JointSendData::read(bits::Reader& r) noexcept {
  JointSendData d;
  BUS_READ(d.cmd, 16, std::uint16_t);
  BUS_READ(d.arg1, 8, std::uint8_t);
  BUS_READ(d.arg2, 8, std::uint8_t);
  BUS_READ(d.inertia, 16, std::uint16_t);
  BUS_READ(d.torque, 16, std::int16_t);
  return d;
}
std::expected<void, bits::Error> JointSendData::write(bits::Writer& w) const noexcept {
  BUS_WRITE(cmd, 16);
  BUS_WRITE(arg1, 8);
  BUS_WRITE(arg2, 8);
  BUS_WRITE(inertia, 16);
  BUS_WRITE(static_cast<std::uint16_t>(torque), 16);
  return {};
}

std::expected<JointRecvData, bits::Error> JointRecvData::read(bits::Reader& r) noexcept {
  JointRecvData d;
  BUS_READ(d.torque, 16, std::int16_t);
  BUS_READ(d.speed, 16, std::int16_t);
  BUS_READ(d.position, 16, std::uint16_t);
  BUS_READ(d.arg1, 8, std::uint8_t);
  BUS_READ(d.arg2, 8, std::uint8_t);
  return d;
}
std::expected<void, bits::Error> JointRecvData::write(bits::Writer& w) const noexcept {
  BUS_WRITE(static_cast<std::uint16_t>(torque), 16);
  BUS_WRITE(static_cast<std::uint16_t>(speed), 16);
  BUS_WRITE(position, 16);
  BUS_WRITE(arg1, 8);
  BUS_WRITE(arg2, 8);
  return {};
}

double torque_from_raw(std::int16_t raw, std::size_t i) noexcept { return raw / 1000.0 * torque_scale(i); }

std::int16_t torque_to_raw(double t, std::size_t i) noexcept { return clamp_i16(t * 1000.0 / torque_scale(i)); }

double speed_from_raw(std::int16_t raw) noexcept { return raw * std::numbers::pi / 32768.0 * 100.0; }

std::uint16_t rotary_position_to_raw(double q) noexcept {
  const double steps = q * 32768.0 / std::numbers::pi;
  std::int64_t n = 0;
  if (std::isnan(steps)) {
    n = 0;
  } else if (steps >= 9223372036854775807.0) {
    n = std::numeric_limits<std::int64_t>::max();
  } else if (steps <= -9223372036854775808.0) {
    n = std::numeric_limits<std::int64_t>::min();
  } else {
    n = static_cast<std::int64_t>(steps);
  }
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(n) & 0xFFFF);
}

std::uint16_t linear_position_to_raw(double x) noexcept {
  return static_cast<std::uint16_t>(clamp_i16(x * 10000.0));
}

std::int16_t gain_to_raw(double v) noexcept { return clamp_i16(v * 100.0); }

std::int16_t integral_gain_to_raw(double v) noexcept { return clamp_i16(v * 10.0); }

double status_value(std::uint8_t arg1, std::uint8_t arg2) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(arg1 | arg2 << 8)) / 100.0;
}

std::uint32_t partition_from_answer(std::uint8_t b6) noexcept {
  const int p = (b6 & 0x0F) - 10;
  return (p >= 0 && p <= 3) ? static_cast<std::uint32_t>(p) : 3u;
}

}  // namespace joint

namespace led {

std::expected<LedSendData, bits::Error> LedSendData::read(bits::Reader& r) noexcept {
  LedSendData d;
  BUS_READ(d.mode, 4, std::uint8_t);
  BUS_READ(d.speed, 2, std::uint8_t);
  BUS_READ(d.time, 2, std::uint8_t);
  BUS_READ(d.color1, 4, std::uint8_t);
  BUS_READ(d.color2, 4, std::uint8_t);
  BUS_READ(d.reserved, 16, std::uint16_t);
  BUS_READ(d.color3, 4, std::uint8_t);
  BUS_READ(d.color4, 4, std::uint8_t);
  BUS_READ(d.voice, 4, std::uint8_t);
  BUS_READ(d.fan, 2, std::uint8_t);
  BUS_READ(d.volume, 2, std::uint8_t);
  BUS_READ(d.reserved2, 16, std::uint16_t);
  return d;
}
std::expected<void, bits::Error> LedSendData::write(bits::Writer& w) const noexcept {
  BUS_WRITE(mode, 4);
  BUS_WRITE(speed, 2);
  BUS_WRITE(time, 2);
  BUS_WRITE(color1, 4);
  BUS_WRITE(color2, 4);
  BUS_WRITE(reserved, 16);
  BUS_WRITE(color3, 4);
  BUS_WRITE(color4, 4);
  BUS_WRITE(voice, 4);
  BUS_WRITE(fan, 2);
  BUS_WRITE(volume, 2);
  BUS_WRITE(reserved2, 16);
  return {};
}

std::expected<LedRecvData, bits::Error> LedRecvData::read(bits::Reader& r) noexcept {
  LedRecvData d;
  BUS_READ(d.key1, 8, std::uint8_t);
  BUS_READ(d.key2, 8, std::uint8_t);
  BUS_READ(d.raw_val, 8, std::uint8_t);
  if (auto b = r.read_bytes(d.reserved); !b) return std::unexpected(b.error());
  return d;
}
std::expected<void, bits::Error> LedRecvData::write(bits::Writer& w) const noexcept {
  BUS_WRITE(key1, 8);
  BUS_WRITE(key2, 8);
  BUS_WRITE(raw_val, 8);
  return w.write_bytes(reserved);
}

}  // namespace led

namespace flange {

void resend(ModbusSendData& request) noexcept {
  if (request.retry == 0) return;
  request.retry -= 1;
  request.cursor = 0;
  util::log::warn(kTarget, "flange modbus resend remain times: {}", request.retry);
}

ModbusFrame take_pdo(ModbusRecvData& answer) noexcept {
  ModbusFrame out;
  if (answer.expected != 0) {
    const std::size_t n = answer.expected - 1u;
    for (std::size_t i = 0; i < n; ++i) out.push_back(i < answer.buf.size() ? answer.buf[i] : std::uint8_t{0});
  }
  answer.buf.clear();
  return out;
}

std::expected<FlangeSendData, bits::Error> FlangeSendData::read(bits::Reader& r) noexcept {
  FlangeSendData d;
  if (auto b = r.read_bytes(d.data); !b) return std::unexpected(b.error());
  return d;
}
std::expected<void, bits::Error> FlangeSendData::write(bits::Writer& w) const noexcept {
  return w.write_bytes(data);
}
std::expected<FlangeRecvData, bits::Error> FlangeRecvData::read(bits::Reader& r) noexcept {
  FlangeRecvData d;
  if (auto b = r.read_bytes(d.data); !b) return std::unexpected(b.error());
  return d;
}
std::expected<void, bits::Error> FlangeRecvData::write(bits::Writer& w) const noexcept {
  return w.write_bytes(data);
}

bool set_modbus(FlangeSendData& payload, ModbusSendData& request) noexcept {
  if (payload.version != 3) return true;
  const std::size_t n = request.buf.size();
  if (request.cursor >= n && request.cursor != 0) return false;  // completely placed: nothing to write
  if (request.cursor == 0) {
    payload.data[0] = static_cast<std::uint8_t>((n + 1) % 256);
  } else {
    payload.data[0] = request.buf[request.cursor];
    ++request.cursor;
  }
  for (const std::size_t at : {1u, 4u, 5u, 6u, 7u}) {
    if (request.cursor < n) {
      payload.data[at] = request.buf[request.cursor];
      ++request.cursor;
    } else {
      payload.data[at] = 0;
    }
  }
  return false;
}

std::optional<ModbusRecvData> new_modbus(const FlangeRecvData& payload) noexcept {
  if (payload.version != 3) return std::nullopt;
  ModbusRecvData answer;
  answer.expected = payload.data[0];
  for (std::size_t i = 1; i <= 5; ++i) answer.buf.push_back(payload.data[i]);
  return answer;
}

bool get_modbus(const FlangeRecvData& payload, ModbusAnswer& answer) noexcept {
  if (payload.version != 3) return true;
  if (answer.size() + 6 > answer.capacity()) return true;
  for (std::size_t i = 0; i <= 5; ++i) answer.push_back(payload.data[i]);
  return false;
}

}  // namespace flange

namespace claw {

std::expected<ClawSendData, bits::Error> ClawSendData::read(bits::Reader& r) noexcept {
  ClawSendData d;
  BUS_READ(d.amplitude, 8, std::uint8_t);
  BUS_READ(d.force, 8, std::uint8_t);
  BUS_READ(d.arg1, 8, std::uint8_t);
  BUS_READ(d.arg2, 8, std::uint8_t);
  if (auto b = r.read_bytes(d.reserved); !b) return std::unexpected(b.error());
  return d;
}
std::expected<void, bits::Error> ClawSendData::write(bits::Writer& w) const noexcept {
  BUS_WRITE(amplitude, 8);
  BUS_WRITE(force, 8);
  BUS_WRITE(arg1, 8);
  BUS_WRITE(arg2, 8);
  return w.write_bytes(reserved);
}

std::expected<ClawRecvData, bits::Error> ClawRecvData::read(bits::Reader& r) noexcept {
  ClawRecvData d;
  if (auto b = r.read_bytes(d.reserved); !b) return std::unexpected(b.error());
  BUS_READ(d.amplitude, 8, std::uint8_t);
  BUS_READ(d.force, 8, std::uint8_t);
  BUS_READ(d.arg1, 8, std::uint8_t);
  BUS_READ(d.arg2, 8, std::uint8_t);
  return d;
}
std::expected<void, bits::Error> ClawRecvData::write(bits::Writer& w) const noexcept {
  if (auto b = w.write_bytes(reserved); !b) return b;
  BUS_WRITE(amplitude, 8);
  BUS_WRITE(force, 8);
  BUS_WRITE(arg1, 8);
  BUS_WRITE(arg2, 8);
  return {};
}

}  // namespace claw

namespace dial {

std::expected<DialSendData, bits::Error> DialSendData::read(bits::Reader& r) noexcept {
  DialSendData d;
  BUS_READ(d.reserved, 64, std::uint64_t);
  return d;
}
std::expected<void, bits::Error> DialSendData::write(bits::Writer& w) const noexcept {
  BUS_WRITE(reserved, 64);
  return {};
}

std::expected<DialRecvData, bits::Error> DialRecvData::read(bits::Reader& r) noexcept {
  DialRecvData d;
  for (auto& v : d.value) BUS_READ(v, 16, std::uint16_t);
  return d;
}
std::expected<void, bits::Error> DialRecvData::write(bits::Writer& w) const noexcept {
  for (auto v : value) BUS_WRITE(v, 16);
  return {};
}

}  // namespace dial

#undef BUS_READ
#undef BUS_WRITE

}  // namespace controller::net::can
