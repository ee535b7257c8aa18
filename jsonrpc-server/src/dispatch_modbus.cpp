// The Modbus area: named device and register definitions in the user data store's default database, and the
// eight Modbus functions on a named device through the process-wide connection pool (TCP, RTU on a pooled
// serial port, the flange's bus, or the robot's own IO presented as devices).
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonrpc_server/areas.hpp"
#include "orvik/db.pb.h"
#include "orvik/modbus.pb.h"
#include "reply.hpp"
#include "task/modbus_commands.hpp"

namespace jsonrpc_server {

namespace {

using area::empty_of;
using area::names_reply;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::db::LoadListRequest;
using orvik::db::LoadListResponse;
using orvik::db::LoadRequest;
using namespace orvik::modbus;
namespace mb = velmar::cmd::modbus;

}  // namespace

// Registers the stored definitions first, then the two device settings, then the Modbus functions.
// The four reads share the converters coils and registers, which turn a core result into a
// response; the four writes answer through empty_of. Handlers that wait on the device keep the
// Robot in a local, so it stays in the coroutine frame until the awaited operation ends.
rpc::Methods modbus_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<SaveModbusRequest, Empty>(m, "save_modbus", [cfg](std::optional<SaveModbusRequest> r) -> Reply<Empty> {
    const SaveModbusRequest req = or_default(std::move(r));
    // Absent data stays nullopt, so the save can tell a missing definition from one with default
    // fields. As req is const, the definition is copied here and only the copy is moved on.
    std::optional<Modbus> data;
    if (req.has_data()) data = req.data();
    co_return empty_of(co_await mb::save_modbus(cfg.rc_cmd(), req.name(), std::move(data)));
  });
  common::add_method<LoadRequest, Modbus>(m, "load_modbus", [cfg](std::optional<LoadRequest> r) -> Reply<Modbus> {
    // Definitions live in the default database whatever the request's dir.
    auto found = area::value_of(mb::load_modbus(cfg.rc_cmd(), or_default(std::move(r)).name()));
    // The result has two levels: this outer one is a failed load, already mapped to a reply error
    // by value_of.
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The inner optional may be empty although the load succeeded. The client then gets a default
    // Modbus as a normal answer, not an error.
    co_return found->value_or(Modbus{});
  });
  // The request is left unnamed because nothing in it is used: a dir sent by the client does not
  // change the list.
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_modbus_list", [cfg](std::optional<LoadListRequest>) -> Reply<LoadListResponse> {
        co_return names_reply(mb::load_modbus_list(cfg.rc_cmd()));
      });
  common::add_method<SaveModbusRegisterRequest, Empty>(
      m, "save_modbus_register", [cfg](std::optional<SaveModbusRegisterRequest> r) -> Reply<Empty> {
        const SaveModbusRegisterRequest req = or_default(std::move(r));
        std::optional<ModbusRegister> data;
        if (req.has_data()) data = req.data();
        // A register definition is addressed by device and name together. The temporary Robot
        // lives to the end of this full expression, and so across the co_await.
        co_return empty_of(
            co_await mb::save_modbus_register(cfg.rc_cmd(), req.device(), req.name(), std::move(data)));
      });
  common::add_method<LoadModbusRegisterRequest, ModbusRegister>(
      m, "load_modbus_register", [cfg](std::optional<LoadModbusRegisterRequest> r) -> Reply<ModbusRegister> {
        const LoadModbusRegisterRequest req = or_default(std::move(r));
        auto found = area::value_of(mb::load_modbus_register(cfg.rc_cmd(), req.device(), req.name()));
        if (!found) co_return std::unexpected(std::move(found.error()));
        // As in load_modbus, an empty optional is answered with a default message, and only a
        // failed load gives an error.
        co_return found->value_or(ModbusRegister{});
      });
  common::add_method<LoadModbusRegisterListRequest, LoadListResponse>(
      m, "load_modbus_register_list",
      [cfg](std::optional<LoadModbusRegisterListRequest> r) -> Reply<LoadListResponse> {
        // The defaulted request is a temporary, but it lives until the whole expression is done,
        // so the device string stays valid during the load.
        co_return names_reply(mb::load_modbus_register_list(cfg.rc_cmd(), or_default(std::move(r)).device()));
      });
  common::add_method<SetModbusTimeoutRequest, Empty>(
      m, "set_modbus_timeout", [cfg](std::optional<SetModbusTimeoutRequest> r) -> Reply<Empty> {
        const SetModbusTimeoutRequest req = or_default(std::move(r));
        // The operation is given a string of its own. req is const, so the name is copied first
        // and the copy is moved into the call.
        std::string device = req.device();
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await mb::set_modbus_timeout(robot, std::move(device), req.timeout()));
      });
  common::add_method<SetModbusRetryRequest, Empty>(
      m, "set_modbus_retry", [cfg](std::optional<SetModbusRetryRequest> r) -> Reply<Empty> {
        const SetModbusRetryRequest req = or_default(std::move(r));
        std::string device = req.device();
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await mb::set_modbus_retry(robot, std::move(device), req.timeout()));  // the count
      });

  // Shared by read_discrete_inputs and read_coils. It captures nothing, so the handlers can hold a
  // copy; a reference to this local would dangle once modbus_methods returns.
  const auto coils = [](velmar::Result<std::vector<bool>> r) -> std::expected<GetCoilsResponse, rpc::ErrorObject> {
    auto values = area::value_of(std::move(r));
    if (!values) return std::unexpected(std::move(values.error()));
    GetCoilsResponse out;
    // The values keep the order in which the operation returned them, so a client matches them to
    // its request by position.
    for (const bool v : *values) out.add_values(v);
    return out;
  };
  // The counterpart of coils for the two register reads, with the same handling of errors and
  // order.
  const auto registers =
      [](velmar::Result<std::vector<std::uint16_t>> r) -> std::expected<GetRegistersResponse, rpc::ErrorObject> {
    auto values = area::value_of(std::move(r));
    if (!values) return std::unexpected(std::move(values.error()));
    GetRegistersResponse out;
    // Protobuf has no 16-bit type, so a register is widened here: 65535 arrives as 65535.
    for (const std::uint16_t v : *values) out.add_values(v);
    return out;
  };

  // In Modbus, discrete inputs are single bits that can only be read, which is why no write method
  // pairs with this one.
  common::add_method<GetCoilsRequest, GetCoilsResponse>(
      m, "read_discrete_inputs", [cfg, coils](std::optional<GetCoilsRequest> r) -> Reply<GetCoilsResponse> {
        const GetCoilsRequest req = or_default(std::move(r));
        std::string device = req.device();
        std::string pin = req.pin();
        const Robot robot = cfg.rc_cmd();
        co_return coils(co_await mb::read_discrete_inputs(robot, std::move(device), std::move(pin), req.count()));
      });
  // Coils are the single bits that can also be written, through the two coil writes below. The
  // reply has the same form as for discrete inputs.
  common::add_method<GetCoilsRequest, GetCoilsResponse>(
      m, "read_coils", [cfg, coils](std::optional<GetCoilsRequest> r) -> Reply<GetCoilsResponse> {
        const GetCoilsRequest req = or_default(std::move(r));
        std::string device = req.device();
        std::string pin = req.pin();
        const Robot robot = cfg.rc_cmd();
        co_return coils(co_await mb::read_coils(robot, std::move(device), std::move(pin), req.count()));
      });
  common::add_method<SetCoilRequest, Empty>(m, "write_single_coil", [cfg](std::optional<SetCoilRequest> r) -> Reply<Empty> {
    const SetCoilRequest req = or_default(std::move(r));
    std::string device = req.device();
    std::string pin = req.pin();
    const Robot robot = cfg.rc_cmd();
    // A request that leaves the value out writes the default of the field, since its presence is
    // not tested.
    co_return empty_of(co_await mb::write_single_coil(robot, std::move(device), std::move(pin), req.value()));
  });
  common::add_method<SetCoilsRequest, Empty>(
      m, "write_multiple_coils", [cfg](std::optional<SetCoilsRequest> r) -> Reply<Empty> {
        const SetCoilsRequest req = or_default(std::move(r));
        // The number of coils written follows from the list alone, as the request's values are
        // passed on whole and in order. An empty list goes on as an empty vector.
        std::vector<bool> values(req.values().begin(), req.values().end());
        std::string device = req.device();
        std::string pin = req.pin();
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await mb::write_multiple_coils(robot, std::move(device), std::move(pin), std::move(values)));
      });
  // Input registers are the read-only 16-bit words of Modbus; the holding registers read by the
  // next method can also be written.
  common::add_method<GetRegistersRequest, GetRegistersResponse>(
      m, "read_input_registers", [cfg, registers](std::optional<GetRegistersRequest> r) -> Reply<GetRegistersResponse> {
        const GetRegistersRequest req = or_default(std::move(r));
        std::string device = req.device();
        std::string pin = req.pin();
        const Robot robot = cfg.rc_cmd();
        co_return registers(co_await mb::read_input_registers(robot, std::move(device), std::move(pin), req.count()));
      });
  common::add_method<GetRegistersRequest, GetRegistersResponse>(
      m, "read_holding_registers",
      [cfg, registers](std::optional<GetRegistersRequest> r) -> Reply<GetRegistersResponse> {
        const GetRegistersRequest req = or_default(std::move(r));
        std::string device = req.device();
        std::string pin = req.pin();
        const Robot robot = cfg.rc_cmd();
        co_return registers(co_await mb::read_holding_registers(robot, std::move(device), std::move(pin), req.count()));
      });
  common::add_method<SetRegisterRequest, Empty>(
      m, "write_single_register", [cfg](std::optional<SetRegisterRequest> r) -> Reply<Empty> {
        const SetRegisterRequest req = or_default(std::move(r));
        std::string device = req.device();
        std::string pin = req.pin();
        const Robot robot = cfg.rc_cmd();
        // The request field is wider than a register, so the value is narrowed to 16 bits for the
        // operation; 0 to 65535 pass unchanged.
        co_return empty_of(co_await mb::write_single_register(robot, std::move(device), std::move(pin),
                                                              static_cast<std::uint16_t>(req.value())));
      });
  common::add_method<SetRegistersRequest, Empty>(
      m, "write_multiple_registers", [cfg](std::optional<SetRegistersRequest> r) -> Reply<Empty> {
        const SetRegistersRequest req = or_default(std::move(r));
        std::vector<std::uint16_t> values;
        values.reserve(static_cast<std::size_t>(req.values_size()));
        // Narrowed one by one as in write_single_register. The order is kept, so the first value
        // stays first in the block that is written.
        for (const std::uint32_t v : req.values()) values.push_back(static_cast<std::uint16_t>(v));
        std::string device = req.device();
        std::string pin = req.pin();
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await mb::write_multiple_registers(robot, std::move(device), std::move(pin), std::move(values)));
      });
  return m;
}

}  // namespace jsonrpc_server
