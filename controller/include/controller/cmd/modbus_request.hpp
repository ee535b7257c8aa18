#pragma once
// One queued Modbus request for the flange's RS-485 tunnel, with its own one-shot reply channel. The request
// and the response are Modbus protocol data units (function code first); the tunnel's queue and encoding come
// with the Modbus tunnel.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "controller/cmd/reply.hpp"

namespace modbus_common {

/// Failure of one request, in this order.
enum class ErrorKind : std::uint8_t { Disconnected, Full, Expire, Timeout, Invalid };
std::string_view name(ErrorKind e) noexcept;

/// A request protocol data unit: the function code followed by its arguments.
struct Request {
  std::vector<std::uint8_t> pdu;
};
/// A response protocol data unit (an exception reply has the function code's high bit set).
struct Response {
  std::vector<std::uint8_t> pdu;
};

using Reply = std::expected<Response, ErrorKind>;

struct RequestData {
  std::uint8_t address = 0;  ///< Modbus device address
  Request request;
  controller::cmd::reply::OneshotSender<Reply> rsp_ch;
  std::uint64_t timeout = 0;  ///< ms
  std::uint32_t retry = 0;
};

}  // namespace modbus_common
