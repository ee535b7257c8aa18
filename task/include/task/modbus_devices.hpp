#pragma once
// The robot's own Modbus devices (pool addresses RobotIo, FlangeIo, ExtraIo and Flange, task/modbus.hpp).
//
// IO devices: the IO of one group presented as a Modbus server; nothing is sent on any wire.
//   coils              = the group's digital outputs   (read 1, write 5 and 15)
//   discrete inputs    = the group's digital inputs    (read 2)
//   holding registers  = the group's analog outputs    (read 3, write 6 and 16), raw 16-bit values
//   input registers    = the group's analog inputs     (read 4), raw 16-bit values
// Address n is channel n of the group, counted from 0. Reads copy the newest status snapshot: channels the
// group does not have read as false or 0. Writes are the robot handle's set_do and set_ao, one IO command per
// value, each waited for; a write the robot refuses or fails (a channel the group does not have, a closed
// command queue) answers the exception reply "server device failure" (4), and a multiple write stops there.
// The unit id selects nothing.
//
// Flange tunnel: each request goes to the robot's controller as a Modbus command carrying the request, the
// unit id and an answer time limit (100..600 ms, default 600); the controller puts it on the flange's RS-485
// bus and answers on a one-shot channel. Every failure (queue full, no answer, undecodable answer, link reset)
// is the error Io "timed out". The simulated robot has no flange bus: its requests end with "timed out" once
// the answer time limit and a margin have passed.
#include <atomic>
#include <cstdint>
#include <string>

#include "orvik/io.pb.h"
#include "rc/cmd/robot.hpp"
#include "task/modbus.hpp"

namespace velmar::tool::modbus {

namespace io_device {

/// The IO of one group of a robot as a Modbus device.
class IoModbus : public Device {
 public:
  IoModbus(const Velmar& rc, orvik::io::IoDevice group) : robot_{rc, 0}, group_(group) {}
  void set_slave(std::uint8_t slave) override { slave_ = slave; }
  boost::asio::awaitable<Attempt> call(Request request, std::optional<std::chrono::milliseconds> limit) override;
  /// "Orvik RobotIo(<unit id>)", whatever the group.
  std::string debug() const override;

  /// The answer to `request` without the Modbus framing (what call yields).
  boost::asio::awaitable<Response> serve(Request request) const;

 private:
  cmd::Robot robot_;
  orvik::io::IoDevice group_;
  std::uint8_t slave_ = 0;
};

}  // namespace io_device

namespace robot_io {
/// The control box's IO (group ROBOT).
class Modbus final : public io_device::IoModbus {
 public:
  explicit Modbus(const Velmar& rc) : IoModbus(rc, orvik::io::ROBOT) {}
};
}  // namespace robot_io

namespace flange_io {
/// The flange's IO (group FLANGE: digital only).
class Modbus final : public io_device::IoModbus {
 public:
  explicit Modbus(const Velmar& rc) : IoModbus(rc, orvik::io::FLANGE) {}
};
}  // namespace flange_io

namespace extra_io {
/// The extra IO board's IO (group EXTRA).
class Modbus final : public io_device::IoModbus {
 public:
  explicit Modbus(const Velmar& rc) : IoModbus(rc, orvik::io::EXTRA) {}
};
}  // namespace extra_io

namespace flange {

/// The tunnel's answer time limit at creation, and its bounds, milliseconds.
inline constexpr std::uint32_t kDefaultTimeout = 600;
inline constexpr std::uint32_t kMinTimeout = 100;
inline constexpr std::uint32_t kMaxTimeout = 600;
/// How much longer than the answer time limit a request of the simulated robot waits before it gives up.
inline constexpr std::uint32_t kSimMargin = 100;

/// `ms` held within kMinTimeout..kMaxTimeout; 0 gives kDefaultTimeout.
constexpr std::uint32_t clamp_timeout(std::uint32_t ms) noexcept {
  if (ms == 0) return kDefaultTimeout;
  return ms < kMinTimeout ? kMinTimeout : ms > kMaxTimeout ? kMaxTimeout : ms;
}

/// The flange's RS-485 bus of one robot, through its controller.
class Modbus final : public Device {
 public:
  /// `simu`: the robot is the simulated one (its controller never answers a queued request).
  Modbus(const Velmar& rc, bool simu) : robot_{rc, 0}, simu_(simu) {}
  void set_slave(std::uint8_t slave) override { slave_ = slave; }
  boost::asio::awaitable<Attempt> call(Request request, std::optional<std::chrono::milliseconds> limit) override;
  /// "Orvik Modbus(<unit id>)".
  std::string debug() const override;
  bool take_timeout(std::uint32_t ms) override {
    timeout_ = clamp_timeout(ms);
    return true;
  }
  /// The answer time limit handed to the controller, ms.
  std::uint32_t timeout() const noexcept { return timeout_; }

 private:
  cmd::Robot robot_;
  bool simu_;
  std::atomic<std::uint32_t> timeout_{kDefaultTimeout};
  std::uint8_t slave_ = 0;
};

}  // namespace flange

}  // namespace velmar::tool::modbus
