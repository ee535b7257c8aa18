#pragma once
// The service of one Modbus TCP connection: dispatches each decoded request to the register tables.
// Reads are answered in place; each write runs as a task of its own (it is carried out even when the
// connection closes meanwhile) whose end the reply awaits: its echo once the robot took it, an exception
// response (function | 0x80, op::exception_of) once the robot refused it. Requests that are not served
// (mask write, read/write multiple, other function codes, reads past the protocol's 125 registers or 2000
// bits) are logged ("unknown modbus req: ...", Warn, target "orvik_modbus_server") and answered with an error
// that ends the connection; no Modbus exception reply is sent for them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "orvik_modbus_server/frame.hpp"
#include "orvik_modbus_server/op/mod.hpp"

namespace orvik_modbus_server {

/// The log target of the server and of its operations.
inline constexpr std::string_view kLogTarget = "orvik_modbus_server";

/// One per accepted connection.
class MbServer {
 public:
  /// `simu`: the robot side (true: the simulated robot). The register block starts all zero.
  explicit MbServer(bool simu) : block_(std::make_shared<op::RegBlock>()), simu_(simu) {}

  /// The reply to `request`, or the error that closes the connection (invalid_argument for an unserved
  /// request). Reads run on the caller's executor; a write runs as a task of its own on `writes` (the
  /// caller's executor when empty), to its end whatever becomes of its caller (util::to_the_end). Call it once
  /// per request, awaiting each before the next.
  boost::asio::awaitable<std::expected<frame::Reply, std::error_code>> call(
      frame::Request request, boost::asio::any_io_executor writes = {}) const;

 private:
  std::shared_ptr<op::RegBlock> block_;
  bool simu_;
};

/// The debug form of a connection's end: "Kind(ConnectionReset)", "Kind(InvalidInput)", ...
std::string debug_error(const std::error_code& ec);

}  // namespace orvik_modbus_server
