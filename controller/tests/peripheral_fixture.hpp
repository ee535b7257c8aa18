#pragma once
// Shared pieces of the peripheral executor tests (IO, LED, buttons, claw, force sensor, Modbus, sleep, box test,
// faults): a ready arm's context with its monitor and event subscription on a hand-moved clock, and a stand-in
// for the flange tunnel that takes the queued Modbus requests and answers them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "controller/cmd/command.hpp"
#include "controller/net/modbus/pdu.hpp"
#include "fixture.hpp"
#include "guards.hpp"
#include "test_support/temp_root.hpp"

namespace controller_test {

using namespace ::controller;
using cmd::state::CmdError;
using cmd::state::CmdState;

class PeripheralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::set_ms(1000);
    ctx_->st().clock_ms = 1000;
    make_ready(ctx_->st());
  }

  /// Runs `exec` on a fresh command of `c` (clock_ms set first, as the dispatch does); its receiver.
  template <class Exec>
  cmd::state::CmdStateReceiver run(cmd::cmd::Cmd c, Exec&& exec) {
    cmd::command::Command command(std::move(c));
    auto rx = command.get_state_receiver();
    ctx_->st().clock_ms = FakeClock::ms();
    exec(std::move(command), *ctx_, monitor_);
    return rx;
  }
  /// A monitor check at `ms`.
  void check_at(std::uint64_t ms) {
    FakeClock::set_ms(ms);
    ctx_->st().clock_ms = ms;
    monitor_.check(*ctx_);
    monitor_.retire();
  }
  /// The next `n` events published (waits briefly for the forwarding thread).
  std::vector<event::Event> events(std::size_t n) {
    std::vector<event::Event> out;
    while (out.size() < n) {
      auto e = rx_.recv_for(60000);
      if (!e) break;
      out.push_back(**e);
    }
    return out;
  }
  /// True when no further event arrives within a short while.
  bool no_more_events() { return !rx_.recv_for(100).has_value(); }

  /// The tunnel's side of the Modbus queue.
  modbus_common::ModbusReceiver& tunnel() { return *ctx_->modbus.rx; }
  /// The request PDU of the next queued request, or nothing.
  std::optional<modbus_common::RequestData> take() { return tunnel().take_data(); }
  /// Sets the flange firmware version text.
  void flange(std::string_view version) { ctx_->st().flange_firmware.version.assign(version); }

  test_support::TempRoot root_;
  event::Eventer eventer_ = event::Eventer::create();
  event::EventReceiver rx_ = eventer_.get_receiver();
  std::unique_ptr<common::context::Context> ctx_ = make_context(eventer_);
  common::monitor::Monitor monitor_{&FakeClock::now};
};

/// The PDU bytes of a request.
inline std::vector<std::uint8_t> bytes(const modbus_common::Request& r) { return {r.pdu.begin(), r.pdu.end()}; }

/// A Read Holding Registers answer carrying `values`.
inline modbus_common::Response registers_answer(std::initializer_list<std::uint16_t> values) {
  std::vector<std::uint8_t> b{0x03, static_cast<std::uint8_t>(2 * values.size())};
  for (std::uint16_t v : values) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  return modbus_common::Response::from(b).value();
}

/// An answer of raw PDU bytes (decodable).
inline modbus_common::Response answer(std::initializer_list<std::uint8_t> pdu) {
  return modbus_common::Response::from(std::vector<std::uint8_t>(pdu)).value();
}

}  // namespace controller_test
