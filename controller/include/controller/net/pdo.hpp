#pragma once
// The process image exchanged with the communication board every 10 ms window: one 200-byte buffer laid out as
// the EtherCAT domain, bytes 0-99 the output image (master to board), bytes 100-199 the input image (board to
// master). Each half holds the seven CAN slots (bytes 0-83, controller/net/can/frame.hpp) and four 32-bit
// board words. Packing is least significant bit first (controller/net/bits.hpp), so every word reads as the
// little-endian integer of its four bytes.
//
// Reading refuses the whole image when a field cannot be read: a CAN identifier with an undefined control kind,
// a function code above 11 or a CAN error above 10. Records are trivially copyable; nothing allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "controller/net/bits.hpp"
#include "controller/net/can/frame.hpp"
#include "controller/net/can/ids.hpp"

namespace controller::net::comboard::hardware::ethercat::pdo {

/// Bytes of one image half and of the combined buffer.
inline constexpr std::size_t kImageBytes = 100;
inline constexpr std::size_t kFrameBytes = 2 * kImageBytes;
/// Offsets within a half.
inline constexpr std::size_t kWordsOffset = can::kFrameBytes;  ///< 84: the four board words

/// The board's request/answer kinds (4 bits); values above 11 are undefined and make a word unreadable.
enum class FunctionCode : std::uint8_t {
  Empty = 0,
  BootloaderRx = 1,
  BootloaderDown = 2,
  BootloaderStop = 3,
  ReadCom = 4,
  WriteCom = 5,
  BoxTest = 6,
  EthercatReset = 7,
  Power = 8,
  VoiceUpgradeRx = 9,
  VoiceUpgradeDown = 10,
  VoiceUpgradeQuery = 11,
};
std::string_view name(FunctionCode c) noexcept;

/// The 4-bit sequence number of a function word.
struct SerialNumber {
  std::uint8_t value = 0;
  friend bool operator==(const SerialNumber&, const SerialNumber&) = default;
};

/// The function word (last word of each half): bits 0-3 serial number, 4-7 function code, 8-31 data.
struct ComFunction {
  SerialNumber serial_number;
  FunctionCode function_code = FunctionCode::Empty;
  std::uint32_t function_data = 0;  ///< 24 bits

  /// Reads one word; a function code above 11 fails with UnmatchedValue("FunctionCode").
  static std::expected<ComFunction, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const ComFunction&, const ComFunction&) = default;
};

/// Output word at bytes 84-87: power, IO modes and digital outputs.
struct Pdo7026 {
  bool reserved = false;  ///< bit 0, always 0
  bool arm_power = false;  ///< bit 1: supply the arm
  std::array<bool, 2> ao_mode{};        ///< bits 2-3: box analog outputs 1 and 2
  std::array<bool, 2> ai_mode{};        ///< bits 4-5: box analog inputs
  std::array<bool, 2> extra_ao_mode{};  ///< bits 6-7: extra analog outputs
  std::array<bool, 2> extra_ai_mode{};  ///< bits 8-9: extra analog inputs
  std::uint8_t reserved2 = 0;           ///< bits 10-15, always 0
  std::uint8_t do_val = 0;              ///< bits 16-19: box digital output i in bit i
  std::uint16_t extra_do_val = 0;       ///< bits 20-31: extra digital output i in bit i

  static std::expected<Pdo7026, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const Pdo7026&, const Pdo7026&) = default;
};
/// Output word at bytes 88-91: box analog outputs (raw 16-bit).
struct Pdo7027 {
  std::uint16_t ao_1 = 0;
  std::uint16_t ao_2 = 0;
  friend bool operator==(const Pdo7027&, const Pdo7027&) = default;
};
/// Output word at bytes 92-95: extra-board analog outputs.
struct Pdo7028 {
  std::uint16_t extra_ao_1 = 0;
  std::uint16_t extra_ao_2 = 0;
  friend bool operator==(const Pdo7028&, const Pdo7028&) = default;
};

/// Input word at bytes 84-87: power and estop state, CAN health, digital inputs.
struct Pdo6016 {
  bool power_off = false;      ///< bit 0: the board reports a box power-off
  bool arm_power = false;      ///< bit 1: the arm supply is on
  bool hard_estop = false;     ///< bit 2: the hardware emergency stop is pressed
  can::CanError can_error = can::CanError::Empty;  ///< bits 3-6: the CAN device that failed
  bool can_unstable = false;   ///< bit 7: CAN disturbances in this window
  std::uint8_t ec_board_error = 0;  ///< bits 8-11
  std::uint8_t reserved = 0;        ///< bits 12-13
  bool extra_io = false;            ///< bit 14: an extra IO board is present
  bool extra_ai_vol_switch = false; ///< bit 15: extra analog inputs taken raw (1) or as box values (0)
  std::uint8_t d_mb_in = 0;         ///< bits 16-19: box digital input i in bit i
  std::uint16_t extra_d_mb_in = 0;  ///< bits 20-31: extra digital input i in bit i

  /// A CAN error above 10 fails with UnmatchedValue("CanError").
  static std::expected<Pdo6016, bits::Error> read(bits::Reader& r) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const Pdo6016&, const Pdo6016&) = default;
};
/// Input word at bytes 88-91: box analog inputs (raw 16-bit).
struct Pdo6017 {
  std::uint16_t ai_1 = 0;
  std::uint16_t ai_2 = 0;
  friend bool operator==(const Pdo6017&, const Pdo6017&) = default;
};
/// Input word at bytes 92-95: extra analog inputs.
struct Pdo6018 {
  std::uint16_t extra_ai_1 = 0;
  std::uint16_t extra_ai_2 = 0;
  friend bool operator==(const Pdo6018&, const Pdo6018&) = default;
};

/// The output image.
struct FrameSendData {
  can::CanSendFrame can;
  Pdo7026 pdo7026;
  Pdo7027 pdo7027;
  Pdo7028 pdo7028;
  ComFunction pdo7029;

  static std::expected<FrameSendData, bits::Error> read(bits::Reader& r) noexcept;
  /// As read, into `out` (left partly written on failure).
  static std::expected<void, bits::Error> read_into(bits::Reader& r, FrameSendData& out) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const FrameSendData&, const FrameSendData&) = default;
};

/// The input image.
struct FrameRecvData {
  can::CanRecvFrame can;
  Pdo6016 pdo6016;
  Pdo6017 pdo6017;
  Pdo6018 pdo6018;
  ComFunction pdo6019;

  static std::expected<FrameRecvData, bits::Error> read(bits::Reader& r) noexcept;
  /// As read, into `out` (left partly written on failure).
  static std::expected<void, bits::Error> read_into(bits::Reader& r, FrameRecvData& out) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const FrameRecvData&, const FrameRecvData&) = default;
};

/// Both images as the domain holds them. Default: every CAN slot at its default, every board word 0.
struct FrameData {
  FrameSendData send;
  FrameRecvData recv;

  /// Reads the first 200 bytes of `bytes`, send half first.
  static std::expected<FrameData, bits::Error> read(std::span<const std::uint8_t> bytes) noexcept;
  /// As read, into `out` without an intermediate copy (left partly written on failure).
  static std::expected<void, bits::Error> read_into(std::span<const std::uint8_t> bytes, FrameData& out) noexcept;
  /// Writes all 200 bytes into `bytes`; fails only when it is shorter than 200 bytes.
  std::expected<void, bits::Error> write(std::span<std::uint8_t> bytes) const noexcept;
  friend bool operator==(const FrameData&, const FrameData&) = default;
};

}  // namespace controller::net::comboard::hardware::ethercat::pdo
