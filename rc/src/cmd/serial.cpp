// Serial ports through the process-wide pool; nothing is logged here but the opening of a device.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orvik/serial.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/serial.hpp"

namespace velmar::cmd {

using controller::cmd::state::IoKind;
using tool::serial::Serial;

namespace {

/// A port that failed with anything but a time-out leaves the pool: the next use opens the device again.
void forget_if_broken(const std::string& name, const Serial& port, const Error& e) {
  // An error without an I/O part counts as broken too, which is why the null test comes first; a
  // time-out alone leaves the port in the pool.
  const auto* io = e.io_error();
  if (io != nullptr && io->kind == IoKind::TimedOut) return;
  tool::serial::pool().remove(name, port);
}

}  // namespace

Async<Serial> Robot::get_serial(std::string name) const {
  co_return co_await tool::serial::pool().get(std::move(name));
}

Async<void> Robot::set_serial_timeout(std::string name, std::uint32_t timeout) const {
  auto port = co_await get_serial(std::move(name));
  if (!port) co_return std::unexpected(std::move(port.error()));
  port->set_timeout(timeout);
  co_return Result<void>{};
}

// A failure goes back as it is and nothing here takes the port out of the pool; only write_serial
// and read_serial go through forget_if_broken.
Async<void> Robot::set_serial_baud_rate(std::string name, std::uint32_t baud_rate) const {
  auto port = co_await get_serial(std::move(name));
  if (!port) co_return std::unexpected(std::move(port.error()));
  co_return co_await port->set_baud_rate(baud_rate);
}

Async<void> Robot::set_serial_parity(std::string name, orvik::serial::Parity parity) const {
  auto port = co_await get_serial(std::move(name));
  if (!port) co_return std::unexpected(std::move(port.error()));
  co_return co_await port->set_parity(parity);
}

Async<void> Robot::write_serial(std::string name, std::vector<std::uint8_t> data) const {
  // The name is copied, not moved as in the setters, because forget_if_broken still needs it after
  // a failed write.
  auto port = co_await get_serial(name);
  if (!port) co_return std::unexpected(std::move(port.error()));
  auto r = co_await port->write(std::move(data));
  if (!r) forget_if_broken(name, *port, r.error());
  co_return r;
}

Async<std::vector<std::uint8_t>> Robot::read_serial(std::string name, std::uint32_t len) const {
  // Checked before the pool is asked, so a length above the limit opens no device; a length equal
  // to kMaxSerialRead passes.
  if (len > kMaxSerialRead) {
    co_return std::unexpected(Error::custom(fmt::format("read_serial: len {} is above {}", len, kMaxSerialRead)));
  }
  auto port = co_await get_serial(name);
  if (!port) co_return std::unexpected(std::move(port.error()));
  // A len of 0 reads with 64 instead: 0 asks for 64, 10 asks for 10.
  auto r = co_await port->read(len == 0 ? 64 : len);
  // A time-out is still returned to the caller as an error, though the port stays pooled.
  if (!r) forget_if_broken(name, *port, r.error());
  co_return r;
}

}  // namespace velmar::cmd
