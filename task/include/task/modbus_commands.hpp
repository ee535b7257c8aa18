#pragma once
// The robot handle's Modbus device commands, as free functions on a velmar::cmd::Robot. Devices are named by
// the user: a device definition (orvik.modbus.Modbus, key "modbus_" + name, or "modbus/" + name for a name that
// begins "register_": kvdb/db.hpp) says what and where the device is, register definitions
// (orvik.modbus.ModbusRegister, key "modbus_register_" + device + "_" + register) name its addresses; both live in
// the default database of the user data store.
//   velmar::cmd::Robot robot{**velmar::get(simu), 0};
//   auto regs = co_await velmar::cmd::modbus::read_holding_registers(robot, "plc", "speed", 2);
//
// A pin is a register name of the device or an address in decimal (0 to 65535). Every command that names a
// device resolves it afresh through the process's Modbus pool (velmar::TOOL, task/modbus.hpp), so a
// connection that became disconnected is opened again by the next command. Failures: the database accessor's
// error; Custom "none pin", "none device", or the debug form of an unparsable IP address; Io for a connection
// that cannot be opened and for a request that failed, ran out of time or was answered with an exception;
// Custom "services not ready" before the services are built.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/modbus.pb.h"
#include "rc/cmd/robot.hpp"
#include "task/modbus.hpp"

namespace velmar::cmd::modbus {

using orvik::modbus::Modbus;
using orvik::modbus::ModbusRegister;

/// The stored definition of device `name`; none when absent or undecodable.
Result<std::optional<Modbus>> load_modbus(const Robot& robot, const std::string& name);
Result<std::optional<ModbusRegister>> load_modbus_register(const Robot& robot, const std::string& device,
                                                           const std::string& name);
/// Stores the definition, or removes it when absent. Logs "save_modbus((<name>, <definition>))" (Info,
/// "velmar::cmd::modbus"). Stores as every store write does (velmar::cmd::stored, rc/cmd/stored.hpp): waits for
/// room without holding its thread; the store's refusal is the call's error.
boost::asio::awaitable<Result<void>> save_modbus(const Robot& robot, std::string name, std::optional<Modbus> device);
/// As save_modbus, "save_modbus_register((<name>, <definition>))": the line does not name the device.
boost::asio::awaitable<Result<void>> save_modbus_register(const Robot& robot, std::string device, std::string name,
                                                          std::optional<ModbusRegister> reg);
/// The names of the stored devices, in the store's order.
Result<std::vector<std::string>> load_modbus_list(const Robot& robot);
/// The names of the registers stored for `device`, in the store's order. A device whose name continues this
/// one after an underscore ("a" and "a_b") shares its key prefix: its registers are listed here too, with the
/// rest of its name in front ("b_<register>").
Result<std::vector<std::string>> load_modbus_register_list(const Robot& robot, const std::string& device);

/// The pool address of a definition: ROBOT, FLANGE, EXTRA and MODBUS_FLANGE the robot's own devices of the
/// handle's side (other kinds count as ROBOT), MODBUS_RTU the serial port named by `address`, MODBUS_TCP the
/// IP address in `address` and the low 16 bits of `port`. Errors: Custom with the debug form of the parse
/// failure of an invalid IP address.
Result<tool::modbus::Address> address_of(const Modbus& device, bool simu);

/// The connection of `device` with its unit id set (the low 8 bits of `slave_id`), and the pin's address (a
/// register's address in its low 16 bits). The pin is resolved before the device.
boost::asio::awaitable<Result<std::pair<tool::modbus::Context, std::uint16_t>>> get_modbus(const Robot& robot,
                                                                                           std::string device,
                                                                                           std::string pin);
/// Sets the time limit of the device's connection for all its users (a flange tunnel: its own limit, held
/// within 100..600 ms, 0 meaning 600).
boost::asio::awaitable<Result<void>> set_modbus_timeout(const Robot& robot, std::string device, std::uint32_t ms);

/// Sets the further attempts after one that ran out of time, for all users of the device's connection.
boost::asio::awaitable<Result<void>> set_modbus_retry(const Robot& robot, std::string device, std::uint32_t retry);

/// The eight Modbus functions on a named device; counts use their low 16 bits.
boost::asio::awaitable<Result<std::vector<bool>>> read_coils(const Robot& robot, std::string device, std::string pin,
                                                             std::uint32_t count);
boost::asio::awaitable<Result<std::vector<bool>>> read_discrete_inputs(const Robot& robot, std::string device,
                                                                       std::string pin, std::uint32_t count);
boost::asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_registers(const Robot& robot,
                                                                                  std::string device,
                                                                                  std::string pin,
                                                                                  std::uint32_t count);
boost::asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers(const Robot& robot,
                                                                                std::string device, std::string pin,
                                                                                std::uint32_t count);
boost::asio::awaitable<Result<void>> write_single_coil(const Robot& robot, std::string device, std::string pin,
                                                       bool value);
boost::asio::awaitable<Result<void>> write_single_register(const Robot& robot, std::string device, std::string pin,
                                                           std::uint16_t value);
boost::asio::awaitable<Result<void>> write_multiple_coils(const Robot& robot, std::string device, std::string pin,
                                                          std::vector<bool> values);
boost::asio::awaitable<Result<void>> write_multiple_registers(const Robot& robot, std::string device,
                                                              std::string pin, std::vector<std::uint16_t> values);

}  // namespace velmar::cmd::modbus
