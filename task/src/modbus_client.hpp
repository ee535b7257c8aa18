#pragma once
// The Modbus TCP and RTU clients of the pool: libmodbus contexts, each driven by a worker thread of its own.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "rc/serial.hpp"
#include "task/modbus.hpp"

namespace velmar::tool::modbus::client {

/// Connects to `address` (at most kGetLimit) and gives a client with unit id 255. A TCP client whose link
/// broke (peer closed or reset, refused) connects again at its next request. Errors: Io. Cancellable: a
/// connection completed after the wait was given up is closed.
boost::asio::awaitable<Result<std::shared_ptr<Device>>> connect_tcp(const Tcp& address);

/// A client with unit id 0 framing RTU requests over the open port `port`. Each request holds the port (other
/// users of it wait) from its first byte sent to its last byte received. Errors: Io.
Result<std::shared_ptr<Device>> open_rtu(serial::Serial port);

}  // namespace velmar::tool::modbus::client
