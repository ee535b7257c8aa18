#pragma once
// The CAN slots of one process image: seven 96-bit slots in each direction, each a 32-bit extended identifier
// followed by an 8-byte payload whose kind follows from the identifier's address. Reading and writing work on
// the fixed 84-byte slot area without allocation; records are trivially copyable.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <variant>

#include "controller/net/bits.hpp"
#include "controller/net/can/ids.hpp"
#include "controller/net/can/payload.hpp"

namespace controller::net::can {

/// Slots per image and direction; slots 0 to 5 serve joints 1 to 6, slot 6 one other device per cycle.
inline constexpr std::size_t kSlots = 7;
inline constexpr std::size_t kJointSlots = 6;
/// Bytes of one slot and of the seven.
inline constexpr std::size_t kSlotBytes = 12;
inline constexpr std::size_t kFrameBytes = kSlots * kSlotBytes;

/// Outgoing payload; the variant index is the tag: Joint 0, Led 1, Flange 2, Claw 3, Dial 4, Unknown 5.
using CanSendData = std::variant<joint::JointSendData, led::LedSendData, flange::FlangeSendData,
                                 claw::ClawSendData, dial::DialSendData, UnknownData>;
/// Incoming payload, same tags.
using CanRecvData = std::variant<joint::JointRecvData, led::LedRecvData, flange::FlangeRecvData,
                                 claw::ClawRecvData, dial::DialRecvData, UnknownData>;

/// The payload kind a slot of `address` carries: Joint1..Joint6 Joint, Flange, Claw, Led, Dial; every other
/// address (Empty, Joint7, CommBoard, TestBoard) Unknown.
enum class PayloadKind : std::uint8_t { Joint = 0, Led = 1, Flange = 2, Claw = 3, Dial = 4, Unknown = 5 };
PayloadKind payload_kind(Address a) noexcept;

/// The 8 bytes of a payload as they travel (for Unknown its raw bytes).
PayloadBytes degrade(const CanSendData& data) noexcept;
PayloadBytes degrade(const CanRecvData& data) noexcept;

/// One outgoing slot. Default: the idle identifier and an all-zero LED payload.
struct CanSend {
  ExtId extid;
  CanSendData data = led::LedSendData{};

  /// Reads the identifier, then the payload the decoded address selects (payload_kind).
  static std::expected<CanSend, bits::Error> read(bits::Reader& r) noexcept;
  /// As read, into `out` (left partly written on failure).
  static std::expected<void, bits::Error> read_into(bits::Reader& r, CanSend& out) noexcept;
  /// Writes the identifier, then the payload of the variant (for Unknown only the 8 raw bytes).
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const CanSend&, const CanSend&) = default;
};

/// One incoming slot. Default: the idle identifier and an Unknown payload (address Empty, zero bytes).
struct CanRecv {
  ExtId extid;
  CanRecvData data = UnknownData{};

  static std::expected<CanRecv, bits::Error> read(bits::Reader& r) noexcept;
  /// As read, into `out` (left partly written on failure).
  static std::expected<void, bits::Error> read_into(bits::Reader& r, CanRecv& out) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;
  friend bool operator==(const CanRecv&, const CanRecv&) = default;
};

/// The outgoing slots of one image, slot 0 first.
struct CanSendFrame {
  std::array<CanSend, kSlots> can{};

  /// Seven slots, 84 bytes; the first slot that cannot be read fails the whole frame.
  static std::expected<CanSendFrame, bits::Error> read(bits::Reader& r) noexcept;
  /// As read, into `out` (left partly written on failure).
  static std::expected<void, bits::Error> read_into(bits::Reader& r, CanSendFrame& out) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;

  /// Prepares the slots at the start of a scheduling cycle: slots 0 to 5 get the idle identifier; those below
  /// `joint_count` are addressed to joint index + 1 with an all-zero joint payload, the others keep their
  /// payload. Slot 6 gets the idle identifier and an all-zero LED payload. At most six joints get a slot.
  void reset(std::size_t joint_count) noexcept;

  friend bool operator==(const CanSendFrame&, const CanSendFrame&) = default;
};

/// The incoming slots of one image, slot 0 first.
struct CanRecvFrame {
  std::array<CanRecv, kSlots> can{};

  static std::expected<CanRecvFrame, bits::Error> read(bits::Reader& r) noexcept;
  /// As read, into `out` (left partly written on failure).
  static std::expected<void, bits::Error> read_into(bits::Reader& r, CanRecvFrame& out) noexcept;
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;

  friend bool operator==(const CanRecvFrame&, const CanRecvFrame&) = default;
};

}  // namespace controller::net::can
