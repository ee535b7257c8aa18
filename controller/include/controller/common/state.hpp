#pragma once
// The controller's start-up state: how far the controller has come in bringing up the bus and the devices
// behind it. Only the variant counts when two states are compared.
#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "controller/cmd/state.hpp"
#include "controller/net/can/ids.hpp"

namespace controller::common::state {

using net::can::Address;
using net::can::RealQueryCmd;

namespace st {
/// Just created; `cycles` spent in this state.
struct Init {
  std::uint8_t cycles = 0;
};
/// The bus is being reset.
struct Resetting {};
/// Reading the communication board.
struct ReadComboard {};
/// The arm power is being switched.
struct ArmPower {};
/// Probing one device, with the retries left for it.
struct ConnectDevice {
  Address device = Address::Empty;
  std::uint8_t retry = 0;
};
/// Reading the devices' data: the query still due per joint slot and for the other device.
struct ReadDevice {
  std::array<RealQueryCmd, 8> joints{};
  std::pair<Address, RealQueryCmd> other_device{Address::Empty, RealQueryCmd::Empty};
};
/// Normal operation; `joints` is the real-time query currently cycled over the joints.
struct Running {
  RealQueryCmd joints = RealQueryCmd::Empty;
};
}  // namespace st

using State = std::variant<st::Init, st::Resetting, st::ReadComboard, st::ArmPower, st::ConnectDevice,
                           st::ReadDevice, st::Running>;

/// Same variant (fields do not count).
inline bool same_kind(const State& a, const State& b) noexcept { return a.index() == b.index(); }

/// The debug form: "Init(3)", "Resetting", "ConnectDevice { device: Joint1, retry: 10 }",
/// "Running { joints: Empty }", ... Never allocates (the cycle logs state changes).
cmd::state::ShortText debug(const State& s) noexcept;

}  // namespace controller::common::state
