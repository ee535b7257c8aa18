#pragma once
// Identifiers of the joint bus used outside the CAN frames: the device addresses and the query commands that the
// controller's start-up state refers to. The frame encoding itself lives with the CAN frames.
#include <cstdint>
#include <string_view>

namespace controller::net::can {

/// Device address on the bus (the API's orvik.hardware.Address numbers; 11 and 12 are not addresses).
enum class Address : std::uint8_t {
  Empty = 0,
  Joint1 = 1,
  Joint2 = 2,
  Joint3 = 3,
  Joint4 = 4,
  Joint5 = 5,
  Joint6 = 6,
  Joint7 = 7,
  Flange = 8,
  Claw = 9,
  Led = 10,
  Dial = 13,
  CommBoard = 14,
  TestBoard = 15,
};
/// "Empty", "Joint1", ..., "TestBoard"; "Unknown" for any other number.
std::string_view name(Address a) noexcept;

/// The parameter or status item a frame asks for or writes. Only the values the controller names outside the
/// frames are listed here; every 8-bit number is a valid value of the type (unlisted ones read as Unknown when
/// decoded from a frame).
enum class RealQueryCmd : std::uint8_t {
  Empty = 0,
  Enable = 1,
  Brake = 2,
  Init = 3,
  CheckPartition = 79,
  Unknown = 255,
};
/// The listed names; the decimal number for others.
std::string_view name(RealQueryCmd q) noexcept;

}  // namespace controller::net::can
