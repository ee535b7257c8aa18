// The serial area: the control box's serial ports named by device path, through the process-wide pool (one open
// port per path, shared with scripts and Modbus RTU devices): time limit, line settings, writes and reads.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonrpc_server/areas.hpp"
#include "orvik/serial.pb.h"
#include "rc/cmd/robot.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::empty_of;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using namespace orvik::serial;

}  // namespace

// No port or setting is kept here: each call names its device path and hands it to the robot's
// operation, so calls are linked only by using the same path. The path is copied into a local
// first, because the request is const, and then moved into the operation.
rpc::Methods serial_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<SetSerialTimeoutRequest, Empty>(
      m, "set_serial_timeout", [cfg](std::optional<SetSerialTimeoutRequest> r) -> Reply<Empty> {
        const SetSerialTimeoutRequest req = or_default(std::move(r));
        std::string device = req.device();
        const Robot robot = cfg.rc_cmd();
        // The time limit is passed on unchanged, with no range check or conversion here.
        co_return empty_of(co_await robot.set_serial_timeout(std::move(device), req.timeout()));
      });
  common::add_method<SetSerialBaudRateRequest, Empty>(
      m, "set_serial_baud_rate", [cfg](std::optional<SetSerialBaudRateRequest> r) -> Reply<Empty> {
        const SetSerialBaudRateRequest req = or_default(std::move(r));
        std::string device = req.device();
        const Robot robot = cfg.rc_cmd();
        // The baud rate also goes on as sent; a refusal by the operation comes back as the error
        // of this call.
        co_return empty_of(co_await robot.set_serial_baud_rate(std::move(device), req.baud_rate()));
      });
  common::add_method<SetSerialParityRequest, Empty>(
      m, "set_serial_parity", [cfg](std::optional<SetSerialParityRequest> r) -> Reply<Empty> {
        const SetSerialParityRequest req = or_default(std::move(r));
        std::string device = req.device();
        const Robot robot = cfg.rc_cmd();
        // The parity is handed over just as the request holds it, without being mapped to another
        // type here.
        co_return empty_of(co_await robot.set_serial_parity(std::move(device), req.parity()));
      });
  common::add_method<WriteSerialRequest, Empty>(
      m, "write_serial", [cfg](std::optional<WriteSerialRequest> r) -> Reply<Empty> {
        const WriteSerialRequest req = or_default(std::move(r));
        std::vector<std::uint8_t> data;
        // One byte results from each number in the request, so a single allocation is enough.
        data.reserve(static_cast<std::size_t>(req.data_size()));
        // Larger numbers are cut, not refused: 65 stays 65, 256 becomes 0 and 321 becomes 65.
        for (const std::uint32_t b : req.data()) data.push_back(static_cast<std::uint8_t>(b));  // low 8 bits
        std::string device = req.device();
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await robot.write_serial(std::move(device), std::move(data)));
      });
  common::add_method<ReadSerialRequest, ReadSerialResponse>(
      m, "read_serial", [cfg](std::optional<ReadSerialRequest> r) -> Reply<ReadSerialResponse> {
        const ReadSerialRequest req = or_default(std::move(r));
        std::string device = req.device();
        const Robot robot = cfg.rc_cmd();
        // len 0 reads up to 64 bytes; a len above the handle's largest read is refused, not allocated.
        auto bytes = co_await robot.read_serial(std::move(device), req.len());
        // A failed read returns only the error, with no data beside it.
        if (!bytes) co_return std::unexpected(common::map_err(std::move(bytes.error())));
        ReadSerialResponse out;
        // Each byte becomes a number of its own from 0 to 255, mirroring the list that
        // write_serial takes. A read that yields no bytes gives an empty list.
        for (const std::uint8_t b : *bytes) out.add_data(b);
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
