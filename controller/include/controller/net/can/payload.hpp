#pragma once
// The 8-byte payloads that follow the identifier in every CAN slot, per device kind and direction, with the
// units the joints use, the joint error flags and the Modbus framing of the flange board's RS-485 tunnel.
// Payloads are packed least significant bit first in declaration order (controller/net/bits.hpp); multi-byte
// fields are little-endian. Everything here is plain data and noexcept code on fixed buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "controller/net/bits.hpp"
#include "controller/net/can/ids.hpp"
#include "controller/status/fixed.hpp"

namespace controller::net::can {

/// Bytes of every payload.
inline constexpr std::size_t kPayloadBytes = 8;
using PayloadBytes = std::array<std::uint8_t, kPayloadBytes>;

/// The 8 payload bytes as one little-endian word, and back.
constexpr std::uint64_t word_of(const PayloadBytes& b) noexcept {
  std::uint64_t w = 0;
  for (unsigned k = 0; k < kPayloadBytes; ++k) w |= std::uint64_t{b[k]} << (8 * k);
  return w;
}
constexpr PayloadBytes bytes_of(std::uint64_t w) noexcept {
  PayloadBytes b{};
  for (unsigned k = 0; k < kPayloadBytes; ++k) b[k] = static_cast<std::uint8_t>(w >> (8 * k));
  return b;
}

namespace joint {

/// Controller to joint.
struct JointSendData {
  std::uint16_t cmd = 0;      ///< raw position (position control) or raw torque (torque control); 0 otherwise
  std::uint8_t arg1 = 0;      ///< low byte of a parameter written; 0x0F with the status queries; 0 otherwise
  std::uint8_t arg2 = 0;      ///< high byte of a parameter written
  std::uint16_t inertia = 0;  ///< always 0
  std::int16_t torque = 0;    ///< raw torque in torque control (as cmd); 0 otherwise

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr JointSendData from_word(std::uint64_t w) noexcept {
    return {static_cast<std::uint16_t>(w), static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24),
            static_cast<std::uint16_t>(w >> 32), static_cast<std::int16_t>(static_cast<std::uint16_t>(w >> 48))};
  }
  constexpr std::uint64_t to_word() const noexcept {
    return std::uint64_t{cmd} | std::uint64_t{arg1} << 16 | std::uint64_t{arg2} << 24 | std::uint64_t{inertia} << 32 |
           std::uint64_t{static_cast<std::uint16_t>(torque)} << 48;
  }

  static std::expected<JointSendData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const JointSendData&, const JointSendData&) = default;
};

/// Joint to controller.
struct JointRecvData {
  std::int16_t torque = 0;     ///< measured torque, raw
  std::int16_t speed = 0;      ///< measured speed, raw (angle step per 10 ms)
  std::uint16_t position = 0;  ///< measured position, raw
  std::uint8_t arg1 = 0;       ///< answer to this frame's query, low byte
  std::uint8_t arg2 = 0;       ///< answer, high byte

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr JointRecvData from_word(std::uint64_t w) noexcept {
    return {static_cast<std::int16_t>(static_cast<std::uint16_t>(w)),
            static_cast<std::int16_t>(static_cast<std::uint16_t>(w >> 16)), static_cast<std::uint16_t>(w >> 32),
            static_cast<std::uint8_t>(w >> 48), static_cast<std::uint8_t>(w >> 56)};
  }
  constexpr std::uint64_t to_word() const noexcept {
    return std::uint64_t{static_cast<std::uint16_t>(torque)} | std::uint64_t{static_cast<std::uint16_t>(speed)} << 16 |
           std::uint64_t{position} << 32 | std::uint64_t{arg1} << 48 | std::uint64_t{arg2} << 56;
  }

  static std::expected<JointRecvData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const JointRecvData&, const JointRecvData&) = default;
};

/// A joint's fault flags: 16 bits, bit k is field k. Two values are equal when all 16 flags are.
struct JointError {
  bool can_unstable = false;
  bool voltage_low = false;
  bool voltage_exceed = false;
  bool motor_stop = false;
  bool short_circuit = false;
  bool temperature = false;
  bool motor_encoder_error = false;
  bool joint_encoder_error = false;
  bool ics_error = false;
  bool pos_cmd_diff_exceed = false;
  std::array<bool, 6> reserved{};  ///< bits 10-15: no fault is named after them, but they count as set flags

  /// From the answer bytes of an Error query (arg1 low, arg2 high).
  static constexpr JointError from_bits(std::uint16_t v) noexcept {
    JointError e;
    e.can_unstable = (v & 0x1) != 0;
    e.voltage_low = (v & 0x2) != 0;
    e.voltage_exceed = (v & 0x4) != 0;
    e.motor_stop = (v & 0x8) != 0;
    e.short_circuit = (v & 0x10) != 0;
    e.temperature = (v & 0x20) != 0;
    e.motor_encoder_error = (v & 0x40) != 0;
    e.joint_encoder_error = (v & 0x80) != 0;
    e.ics_error = (v & 0x100) != 0;
    e.pos_cmd_diff_exceed = (v & 0x200) != 0;
    for (unsigned k = 0; k < 6; ++k) e.reserved[k] = (v >> (10 + k)) & 1;
    return e;
  }
  constexpr std::uint16_t to_bits() const noexcept {
    std::uint16_t v = static_cast<std::uint16_t>(can_unstable | voltage_low << 1 | voltage_exceed << 2 |
                                                 motor_stop << 3 | short_circuit << 4 | temperature << 5 |
                                                 motor_encoder_error << 6 | joint_encoder_error << 7 |
                                                 ics_error << 8 | pos_cmd_diff_exceed << 9);
    for (unsigned k = 0; k < 6; ++k) v = static_cast<std::uint16_t>(v | (reserved[k] ? 1u << (10 + k) : 0u));
    return v;
  }
  /// Some flag is set (reserved ones included).
  constexpr bool any() const noexcept { return to_bits() != 0; }
  friend bool operator==(const JointError&, const JointError&) = default;
};

// Units. Joint index i counts from 0; torque divisors are 42 for i < 3 and 32 from i = 3 on.
/// N*m per 1000 raw torque steps of joint i.
constexpr double torque_scale(std::size_t i) noexcept { return i < 3 ? 42.0 : 32.0; }
/// Measured torque in N*m: raw / 1000 * scale.
double torque_from_raw(std::int16_t raw, std::size_t i) noexcept;
/// Commanded torque: t * 1000 / scale truncated toward zero, clamped to -32768..32767 (NaN 0).
std::int16_t torque_to_raw(double t, std::size_t i) noexcept;
/// Measured speed in rad/s: raw * pi / 32768 * 100.
double speed_from_raw(std::int16_t raw) noexcept;
/// Rotary position (rad) as sent: q * 32768 / pi truncated toward zero to a 64-bit integer (saturating, NaN 0),
/// of which the low 16 bits (65536 steps per turn, so the angle modulo one turn).
std::uint16_t rotary_position_to_raw(double q) noexcept;
/// Linear position as sent: x * 10000 truncated toward zero, clamped to -32768..32767, as 16 bits.
std::uint16_t linear_position_to_raw(double x) noexcept;
/// Servo gains and filter as written: v * 100 truncated toward zero, clamped to -32768..32767 (NaN 0).
std::int16_t gain_to_raw(double v) noexcept;
/// Servo integral gains as written: v * 10 truncated toward zero, clamped likewise.
std::int16_t integral_gain_to_raw(double v) noexcept;
/// Temperature, voltage and current answers: the signed 16-bit value arg1 + 256 * arg2, divided by 100.
double status_value(std::uint8_t arg1, std::uint8_t arg2) noexcept;
/// The firmware partition named by a CheckPartition answer byte: (low 4 bits) - 10 when that is 0..3
/// (A 0, B 1, C 2, UNKNOWN 3), else UNKNOWN (3).
std::uint32_t partition_from_answer(std::uint8_t b6) noexcept;

}  // namespace joint

namespace led {

/// Controller to LED ring; each field keeps the low bits of its value (a colour its low 4 bits).
struct LedSendData {
  std::uint8_t mode = 0;    ///< 4 bits, LedMode
  std::uint8_t speed = 0;   ///< 2 bits, LedSpeed
  std::uint8_t time = 0;    ///< 2 bits, always 0
  std::uint8_t color1 = 0;  ///< 4 bits each
  std::uint8_t color2 = 0;
  std::uint16_t reserved = 0;
  std::uint8_t color3 = 0;
  std::uint8_t color4 = 0;
  std::uint8_t voice = 0;   ///< 4 bits, VoiceKind
  std::uint8_t fan = 0;     ///< 2 bits, FanMode
  std::uint8_t volume = 0;  ///< 2 bits, Volume
  std::uint16_t reserved2 = 0;

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr LedSendData from_word(std::uint64_t w) noexcept {
    auto f = [w](unsigned at, unsigned width) { return static_cast<std::uint8_t>((w >> at) & ((1u << width) - 1)); };
    return {f(0, 4),  f(4, 2),  f(6, 2),  f(8, 4),  f(12, 4), static_cast<std::uint16_t>(w >> 16),
            f(32, 4), f(36, 4), f(40, 4), f(44, 2), f(46, 2), static_cast<std::uint16_t>(w >> 48)};
  }
  constexpr std::uint64_t to_word() const noexcept {
    auto f = [](std::uint8_t v, unsigned at, unsigned width) {
      return std::uint64_t{static_cast<std::uint8_t>(v & ((1u << width) - 1))} << at;
    };
    return f(mode, 0, 4) | f(speed, 4, 2) | f(time, 6, 2) | f(color1, 8, 4) | f(color2, 12, 4) |
           std::uint64_t{reserved} << 16 | f(color3, 32, 4) | f(color4, 36, 4) | f(voice, 40, 4) | f(fan, 44, 2) |
           f(volume, 46, 2) | std::uint64_t{reserved2} << 48;
  }

  static std::expected<LedSendData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const LedSendData&, const LedSendData&) = default;
};

/// LED ring to controller; only key1 is interpreted.
struct LedRecvData {
  std::uint8_t key1 = 0;
  std::uint8_t key2 = 0;
  std::uint8_t raw_val = 0;
  std::array<std::uint8_t, 5> reserved{};

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr LedRecvData from_word(std::uint64_t w) noexcept {
    const auto b = bytes_of(w);
    return {b[0], b[1], b[2], {b[3], b[4], b[5], b[6], b[7]}};
  }
  constexpr std::uint64_t to_word() const noexcept {
    return word_of({key1, key2, raw_val, reserved[0], reserved[1], reserved[2], reserved[3], reserved[4]});
  }

  static std::expected<LedRecvData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const LedRecvData&, const LedRecvData&) = default;
};

}  // namespace led

namespace flange {

/// Bytes of a tunnelled Modbus request: the slave address and a protocol data unit of at most 253 bytes.
inline constexpr std::size_t kModbusFrameBytes = 254;
/// Answer bytes an answer buffer can hold: the longest answer (254 bytes) plus one chunk of overshoot.
inline constexpr std::size_t kModbusAnswerBytes = 260;
using ModbusFrame = ::controller::status::FixedVec<std::uint8_t, kModbusFrameBytes>;
using ModbusAnswer = ::controller::status::FixedVec<std::uint8_t, kModbusAnswerBytes>;

/// The request being sent through the flange.
struct ModbusSendData {
  ModbusFrame buf;          ///< slave address followed by the request PDU, no checksum
  std::uint32_t retry = 0;  ///< resends left
  std::uint8_t cursor = 0;  ///< buf bytes already placed in frames
  friend bool operator==(const ModbusSendData&, const ModbusSendData&) = default;
};
/// If retry is 0 nothing happens; else retry - 1, cursor 0 and a warning
/// "flange modbus resend remain times: <retry>".
void resend(ModbusSendData& request) noexcept;

/// The answer being collected.
struct ModbusRecvData {
  ModbusAnswer buf;           ///< bytes received so far
  std::uint8_t expected = 0;  ///< the length byte of the answer's first chunk
  friend bool operator==(const ModbusRecvData&, const ModbusRecvData&) = default;
};
/// expected 0: nothing; else the collected bytes cut or padded with zeros to exactly expected - 1 bytes. The
/// buffer is emptied either way; expected stays.
ModbusFrame take_pdo(ModbusRecvData& answer) noexcept;

/// The flange board's payloads: `data` is the whole payload; `version` (the major number of the board's
/// firmware, which decides what the bytes mean) is not transmitted: the sender sets it, reading leaves it 0.
struct FlangeSendData {
  std::uint8_t version = 0;
  PayloadBytes data{};

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr FlangeSendData from_word(std::uint64_t w) noexcept { return {0, bytes_of(w)}; }
  constexpr std::uint64_t to_word() const noexcept { return word_of(data); }

  static std::expected<FlangeSendData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const FlangeSendData&, const FlangeSendData&) = default;
};
struct FlangeRecvData {
  std::uint8_t version = 0;
  PayloadBytes data{};

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr FlangeRecvData from_word(std::uint64_t w) noexcept { return {0, bytes_of(w)}; }
  constexpr std::uint64_t to_word() const noexcept { return word_of(data); }

  static std::expected<FlangeRecvData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const FlangeRecvData&, const FlangeRecvData&) = default;
};

/// Places the next chunk of `request` into the payload (firmware major 3 only): at cursor 0 byte 0 takes the
/// length byte (buf size + 1, modulo 256), else the next request byte; then bytes 1, 4, 5, 6, 7 take further
/// request bytes (stream positions without one are zeroed); bytes 2 and 3 are never touched. A request already
/// completely placed writes nothing. True (refused, nothing changed) when version is not 3.
bool set_modbus(FlangeSendData& payload, ModbusSendData& request) noexcept;
/// The start of an answer (version 3): expected = byte 0, buf = bytes 1 to 5. nullopt for another version.
std::optional<ModbusRecvData> new_modbus(const FlangeRecvData& payload) noexcept;
/// Appends bytes 0 to 5 to `answer` (version 3). True (refused, nothing appended) for another version, or
/// when the buffer cannot take six more bytes.
bool get_modbus(const FlangeRecvData& payload, ModbusAnswer& answer) noexcept;

}  // namespace flange

namespace claw {

/// Controller to claw.
struct ClawSendData {
  std::uint8_t amplitude = 0;
  std::uint8_t force = 0;
  std::uint8_t arg1 = 0;
  std::uint8_t arg2 = 0;
  std::array<std::uint8_t, 4> reserved{};

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr ClawSendData from_word(std::uint64_t w) noexcept {
    const auto b = bytes_of(w);
    return {b[0], b[1], b[2], b[3], {b[4], b[5], b[6], b[7]}};
  }
  constexpr std::uint64_t to_word() const noexcept {
    return word_of({amplitude, force, arg1, arg2, reserved[0], reserved[1], reserved[2], reserved[3]});
  }

  static std::expected<ClawSendData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const ClawSendData&, const ClawSendData&) = default;
};
/// Claw to controller; only amplitude (the measured opening) is interpreted.
struct ClawRecvData {
  std::array<std::uint8_t, 4> reserved{};
  std::uint8_t amplitude = 0;
  std::uint8_t force = 0;
  std::uint8_t arg1 = 0;
  std::uint8_t arg2 = 0;

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr ClawRecvData from_word(std::uint64_t w) noexcept {
    const auto b = bytes_of(w);
    return {{b[0], b[1], b[2], b[3]}, b[4], b[5], b[6], b[7]};
  }
  constexpr std::uint64_t to_word() const noexcept {
    return word_of({reserved[0], reserved[1], reserved[2], reserved[3], amplitude, force, arg1, arg2});
  }

  static std::expected<ClawRecvData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const ClawRecvData&, const ClawRecvData&) = default;
};

}  // namespace claw

namespace dial {

struct DialSendData {
  std::uint64_t reserved = 0;

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr DialSendData from_word(std::uint64_t w) noexcept { return {w}; }
  constexpr std::uint64_t to_word() const noexcept { return reserved; }

  static std::expected<DialSendData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const DialSendData&, const DialSendData&) = default;
};
/// Four 16-bit values; the controller stores each / 1000.
struct DialRecvData {
  std::array<std::uint16_t, 4> value{};

  /// The payload as the 64-bit little-endian word of its 8 bytes (bit 0 first), and back.
  static constexpr DialRecvData from_word(std::uint64_t w) noexcept {
    return {{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(w >> 16), static_cast<std::uint16_t>(w >> 32),
             static_cast<std::uint16_t>(w >> 48)}};
  }
  constexpr std::uint64_t to_word() const noexcept {
    return std::uint64_t{value[0]} | std::uint64_t{value[1]} << 16 | std::uint64_t{value[2]} << 32 |
           std::uint64_t{value[3]} << 48;
  }

  static std::expected<DialRecvData, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const DialRecvData&, const DialRecvData&) = default;
};

}  // namespace dial

/// A payload held as it came: the slot's address and the 8 bytes (only the bytes travel in the payload).
struct UnknownData {
  Address address = Address::Empty;
  PayloadBytes data{};
  friend bool operator==(const UnknownData&, const UnknownData&) = default;
};

}  // namespace controller::net::can
