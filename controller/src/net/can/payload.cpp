/*
 * Converts between device payloads and 64-bit words, and between physical values and the 16-bit
 * raw numbers they carry. The read and write members wrap each type's from_word and to_word. The
 * flange part spreads a Modbus request over several payloads: set_modbus advances a cursor in the
 * request on successive calls, and resend rewinds it. Answers come back through new_modbus with
 * take_pdo, or as raw bytes through get_modbus.
 */
#include "controller/net/can/payload.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "util/log.hpp"

namespace controller::net::can {

namespace {

constexpr std::string_view kTarget = "controller::net::can";

// Every payload is one 64-bit little-endian word.
template <class T>
std::expected<T, bits::Error> read_word(bits::Reader& r) noexcept {
  auto w = r.read(64);
  if (!w) return std::unexpected(w.error());
  return T::from_word(*w);
}

// Truncates toward zero and clamps into a 16-bit signed range; NaN gives 0.
std::int16_t clamp_i16(double v) noexcept {
  // NaN must go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  // The limits are compared as doubles before the cast, since converting an out-of-range double is
  // undefined too. So 40000.0 gives 32767 and -1.9 gives -1.
  if (t <= -32768.0) return std::numeric_limits<std::int16_t>::min();
  if (t >= 32767.0) return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(t);
}

}  // namespace

namespace joint {

std::expected<JointSendData, bits::Error> JointSendData::read(bits::Reader& r) noexcept { return read_word<JointSendData>(r); }
std::expected<void, bits::Error> JointSendData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

std::expected<JointRecvData, bits::Error> JointRecvData::read(bits::Reader& r) noexcept { return read_word<JointRecvData>(r); }
std::expected<void, bits::Error> JointRecvData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

double torque_from_raw(std::int16_t raw, std::size_t i) noexcept { return raw / 1000.0 * torque_scale(i); }

// Inverse of torque_from_raw apart from truncation and clamping. With a scale of 1, 1.5 becomes
// 1500.
std::int16_t torque_to_raw(double t, std::size_t i) noexcept { return clamp_i16(t * 1000.0 / torque_scale(i)); }

// Full scale is 100 pi: raw 16384 gives 50 pi, about 157.08.
double speed_from_raw(std::int16_t raw) noexcept { return raw * std::numbers::pi / 32768.0 * 100.0; }

// Angles wrap instead of clamping, because 65536 steps make one full turn. So pi / 2 gives 16384,
// pi and -pi both give 0x8000, and 2 pi gives 0.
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
  // Keeping the low 16 bits of the two's complement value does the wrap, for negative counts as
  // well.
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(n) & 0xFFFF);
}

std::uint16_t linear_position_to_raw(double x) noexcept {
  return static_cast<std::uint16_t>(clamp_i16(x * 10000.0));
}

std::int16_t gain_to_raw(double v) noexcept { return clamp_i16(v * 100.0); }

std::int16_t integral_gain_to_raw(double v) noexcept { return clamp_i16(v * 10.0); }

// arg1 is the low byte. The cast to signed comes before the division, so 0x9C and 0xFF form
// 0xFF9C, which is -100 and gives -1.0.
double status_value(std::uint8_t arg1, std::uint8_t arg2) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(arg1 | arg2 << 8)) / 100.0;
}

// Reads the low nibble: 0xA to 0xD mean 0 to 3. Other nibbles also give 3, so the caller can't
// tell them from a real 3.
std::uint32_t partition_from_answer(std::uint8_t b6) noexcept {
  const int p = (b6 & 0x0F) - 10;
  return (p >= 0 && p <= 3) ? static_cast<std::uint32_t>(p) : 3u;
}

}  // namespace joint

namespace led {

std::expected<LedSendData, bits::Error> LedSendData::read(bits::Reader& r) noexcept { return read_word<LedSendData>(r); }
std::expected<void, bits::Error> LedSendData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

std::expected<LedRecvData, bits::Error> LedRecvData::read(bits::Reader& r) noexcept { return read_word<LedRecvData>(r); }
std::expected<void, bits::Error> LedRecvData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

}  // namespace led

namespace flange {

// Rewinding the cursor makes set_modbus start again from the length byte. With no tries left the
// request stays as it is.
void resend(ModbusSendData& request) noexcept {
  if (request.retry == 0) return;
  request.retry -= 1;
  request.cursor = 0;
  util::log::warn(kTarget, "flange modbus resend remain times: {}", request.retry);
}

ModbusFrame take_pdo(ModbusRecvData& answer) noexcept {
  ModbusFrame out;
  // expected counts one more than the bytes wanted, so zero must be kept out of the unsigned
  // subtraction. Bytes not received are filled with 0: expected 8 with 5 bytes held gives those 5
  // and two zeros.
  if (answer.expected != 0) {
    const std::size_t n = answer.expected - 1u;
    for (std::size_t i = 0; i < n; ++i) out.push_back(i < answer.buf.size() ? answer.buf[i] : std::uint8_t{0});
  }
  answer.buf.clear();
  return out;
}

std::expected<FlangeSendData, bits::Error> FlangeSendData::read(bits::Reader& r) noexcept { return read_word<FlangeSendData>(r); }
std::expected<void, bits::Error> FlangeSendData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }
std::expected<FlangeRecvData, bits::Error> FlangeRecvData::read(bits::Reader& r) noexcept { return read_word<FlangeRecvData>(r); }
std::expected<void, bits::Error> FlangeRecvData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

// Returns true when the payload version is not 3, and false otherwise. A request of 8 bytes takes
// two calls: the first places 9 and bytes 0 to 4, the second bytes 5 to 7 and three zeros; a third
// leaves the payload alone.
bool set_modbus(FlangeSendData& payload, ModbusSendData& request) noexcept {
  if (payload.version != 3) return true;
  const std::size_t n = request.buf.size();
  if (request.cursor >= n && request.cursor != 0) return false;  // completely placed: nothing to write
  if (request.cursor == 0) {
    payload.data[0] = static_cast<std::uint8_t>((n + 1) % 256);
  } else {
    // The early return above ensures that the cursor is below n here.
    payload.data[0] = request.buf[request.cursor];
    ++request.cursor;
  }
  // Positions 2 and 3 are skipped and keep what the payload held.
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
  // The first byte is the length that take_pdo reads, one above the data size; the five after it
  // are data.
  answer.expected = payload.data[0];
  for (std::size_t i = 1; i <= 5; ++i) answer.buf.push_back(payload.data[i]);
  return answer;
}

bool get_modbus(const FlangeRecvData& payload, ModbusAnswer& answer) noexcept {
  if (payload.version != 3) return true;
  // Refuses before appending, so an answer without room for six more bytes stays unchanged. The
  // true result is the same as for a wrong version.
  if (answer.size() + 6 > answer.capacity()) return true;
  for (std::size_t i = 0; i <= 5; ++i) answer.push_back(payload.data[i]);
  return false;
}

}  // namespace flange

namespace claw {

std::expected<ClawSendData, bits::Error> ClawSendData::read(bits::Reader& r) noexcept { return read_word<ClawSendData>(r); }
std::expected<void, bits::Error> ClawSendData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

std::expected<ClawRecvData, bits::Error> ClawRecvData::read(bits::Reader& r) noexcept { return read_word<ClawRecvData>(r); }
std::expected<void, bits::Error> ClawRecvData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

}  // namespace claw

namespace dial {

std::expected<DialSendData, bits::Error> DialSendData::read(bits::Reader& r) noexcept { return read_word<DialSendData>(r); }
std::expected<void, bits::Error> DialSendData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

std::expected<DialRecvData, bits::Error> DialRecvData::read(bits::Reader& r) noexcept { return read_word<DialRecvData>(r); }
std::expected<void, bits::Error> DialRecvData::write(bits::Writer& w) const noexcept { return w.write(to_word(), 64); }

}  // namespace dial

}  // namespace controller::net::can
