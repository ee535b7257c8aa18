// Named Modbus devices: stored definitions resolved into pooled connections.
#include "task/modbus_commands.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <charconv>

#include "kvdb/db.hpp"
#include "proto/debug.hpp"
#include "rc/cmd/stored.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "task/commands.hpp"
#include "util/log.hpp"

namespace velmar::cmd::modbus {

namespace pool = tool::modbus;

namespace {

// Log target for the save messages and for the calls to stored() in this file, so both carry the
// same name.
constexpr std::string_view kTarget = "velmar::cmd::modbus";

std::string quote_text(std::string_view s) {
  std::string out;
  error::append_quoted(out, s);
  return out;
}

// A missing value prints as None, which is how a deletion shows up in the log lines of the two
// save functions.
template <class M>
std::string optional_debug(const std::optional<M>& m) {
  if (!m) return "None";
  return "Some(" + orvik_proto::debug::to_string(*m) + ")";
}

/// The pin's address: a register of the device by that name, else the pin as a decimal number.
Result<std::uint16_t> resolve_pin(const Robot& robot, const std::string& device, const std::string& pin) {
  // The stored name is tried first, so a register saved under the name "5" wins over the literal
  // address 5. A database failure ends the lookup here; only a name that is simply not stored
  // falls through to the number.
  auto reg = load_modbus_register(robot, device, pin);
  if (!reg) return std::unexpected(std::move(reg.error()));
  if (*reg) return static_cast<std::uint16_t>((*reg)->address());
  std::uint16_t n = 0;
  const char* begin = pin.data();
  const char* end = pin.data() + pin.size();
  // std::from_chars accepts no leading plus, so it is stepped over: "+12" is parsed as "12". A
  // lone "+" and "+-5" are left whole and rejected by the parse, as is "++5", of which one plus
  // remains.
  if (pin.size() > 1 && pin[0] == '+' && pin[1] != '-') ++begin;  // an explicit plus sign is a number too
  const auto [p, ec] = std::from_chars(begin, end, n);
  // The whole text must be a decimal number from 0 to 65535. "65536" fails as out of range, while
  // "12a" and "0x10" parse a leading part but stop before the end.
  if (pin.empty() || ec != std::errc{} || p != end) return std::unexpected(Error::custom("none pin"));
  return n;
}

}  // namespace

// Two outcomes are kept apart: an error when the database cannot be opened or read, and an empty
// optional when no device has this name. get_modbus turns the latter into "none device".
Result<std::optional<Modbus>> load_modbus(const Robot& robot, const std::string& name) {
  auto db = robot.rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_modbus(name);
}

Result<std::optional<ModbusRegister>> load_modbus_register(const Robot& robot, const std::string& device,
                                                           const std::string& name) {
  auto db = robot.rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  // Registers of all devices share one key space, so the device name is part of the key: register
  // "start" of device "io" is "io_start". save_modbus_register and load_modbus_register_list build
  // on the same form, so all three must change together.
  return (*db)->load_modbus_register(device + "_" + name);
}

// An empty `device` deletes the definition stored under `name`. The strings and the message are
// taken by value so they live in the coroutine frame; `robot` is only a reference and must outlive
// the awaited call.
boost::asio::awaitable<Result<void>> save_modbus(const Robot& robot, std::string name, std::optional<Modbus> device) {
  // The level is checked first so that the message is not rendered to text when nobody logs it.
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    util::log::info(kTarget, "save_modbus(({}, {}))", quote_text(name), optional_debug(device));
  }
  auto db = robot.rc.kvdb("");
  if (!db) co_return std::unexpected(std::move(db.error()));
  // The size passed along is the serialized length of the definition, or 0 for a deletion. The
  // lambda captures by reference, which holds because this frame stays suspended until stored()
  // finishes.
  co_return co_await stored(kTarget, device ? device->ByteSizeLong() : 0, [&] {
    return device ? (*db)->save_modbus(name, *device) : (*db)->delete_modbus(name);
  });
}

// Works like save_modbus, with an empty `reg` deleting the entry, but under the joined key of
// device and register name.
boost::asio::awaitable<Result<void>> save_modbus_register(const Robot& robot, std::string device, std::string name,
                                                          std::optional<ModbusRegister> reg) {
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    util::log::info(kTarget, "save_modbus_register(({}, {}))", quote_text(name), optional_debug(reg));
  }
  auto db = robot.rc.kvdb("");
  if (!db) co_return std::unexpected(std::move(db.error()));
  const std::string key = device + "_" + name;
  co_return co_await stored(kTarget, reg ? reg->ByteSizeLong() : 0, [&] {
    return reg ? (*db)->save_modbus_register(key, *reg) : (*db)->delete_modbus_register(key);
  });
}

Result<std::vector<std::string>> load_modbus_list(const Robot& robot) {
  auto db = robot.rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_modbus_list();
}

Result<std::vector<std::string>> load_modbus_register_list(const Robot& robot, const std::string& device) {
  auto db = robot.rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  // The underscore belongs to the prefix, so listing "io" does not pick up "io2_start". "io_start"
  // is returned as "start", a name that resolve_pin accepts again for the same device. A device
  // without registers gives an empty list, not an error.
  const std::string prefix = device + "_";
  std::vector<std::string> out;
  for (auto& key : (*db)->load_modbus_register_list()) {
    if (key.starts_with(prefix)) out.push_back(key.substr(prefix.size()));
  }
  return out;
}

// `simu` only reaches the robot's own ports; RTU and TCP addresses are the same in simulation.
// Only the TCP case can fail.
Result<pool::Address> address_of(const Modbus& device, bool simu) {
  switch (device.kind()) {
    case orvik::modbus::FLANGE: return pool::FlangeIo{simu};
    case orvik::modbus::EXTRA: return pool::ExtraIo{simu};
    case orvik::modbus::MODBUS_FLANGE: return pool::Flange{simu};
    case orvik::modbus::MODBUS_RTU: return pool::Rtu{device.address()};
    case orvik::modbus::MODBUS_TCP: {
      boost::system::error_code ec;
      // Only a numeric IPv4 or IPv6 address is accepted, as no host name is resolved: "localhost"
      // ends in the error below. The error_code overload reports this without throwing.
      const auto ip = boost::asio::ip::make_address(device.address(), ec);
      if (ec) return std::unexpected(Error::custom("AddrParseError(Ip)"));  // the text clients know
      return pool::Tcp{ip, static_cast<std::uint16_t>(device.port())};
    }
    // Any kind not listed above is treated as the robot's own I/O.
    default: return pool::RobotIo{simu};
  }
}

// Shared first step of the calls below: gives a context set to the device's slave id, and the
// numeric address of the pin. Pin, definition and address are checked before the pool is asked, so
// bad input opens no connection. With both pin and device unknown, the pin's error is the one
// reported.
boost::asio::awaitable<Result<std::pair<pool::Context, std::uint16_t>>> get_modbus(const Robot& robot,
                                                                                   std::string device,
                                                                                   std::string pin) {
  auto address = resolve_pin(robot, device, pin);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto def = load_modbus(robot, device);
  if (!def) co_return std::unexpected(std::move(def.error()));
  if (!*def) co_return std::unexpected(Error::custom("none device"));
  auto where = address_of(**def, is_simu(robot));
  if (!where) co_return std::unexpected(std::move(where.error()));
  tool::Tool* services = get_tool();
  if (services == nullptr || !services->modbus) co_return std::unexpected(Error::custom("services not ready"));
  auto ctx = co_await services->modbus->get(std::move(*where));
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  // The pool address holds no slave id, so it is applied to the context here. Without this, a new
  // TCP client would keep its initial unit id of 255.
  ctx->set_slave(static_cast<std::uint8_t>((*def)->slave_id()));
  co_return std::pair{std::move(*ctx), *address};
}

// Goes through get_modbus, so it fails when the device is undefined or its connection cannot be
// had. The limit is set on the context; the stored definition is not changed.
boost::asio::awaitable<Result<void>> set_modbus_timeout(const Robot& robot, std::string device, std::uint32_t ms) {
  // Resolves even when no register is named "0", since it then parses as address 0. The address is
  // not used.
  std::string pin = "0";  // only the device matters
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_await got->first.set_timeout(ms);
  co_return Result<void>{};
}

// Same path as set_modbus_timeout, including the placeholder pin, but sets the retry count.
boost::asio::awaitable<Result<void>> set_modbus_retry(const Robot& robot, std::string device, std::uint32_t retry) {
  std::string pin = "0";  // only the device matters
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_await got->first.set_retry(retry);
  co_return Result<void>{};
}

// The pin gives the first coil and `count` how many follow on from it: pin "10" with 3 reads coils
// 10, 11 and 12. `count` must fit in 16 bits. The context stays in this frame until the read has
// finished.
boost::asio::awaitable<Result<std::vector<bool>>> read_coils(const Robot& robot, std::string device, std::string pin,
                                                             std::uint32_t count) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.read_coils(got->second, static_cast<std::uint16_t>(count));
}

boost::asio::awaitable<Result<std::vector<bool>>> read_discrete_inputs(const Robot& robot, std::string device,
                                                                       std::string pin, std::uint32_t count) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.read_discrete_inputs(got->second, static_cast<std::uint16_t>(count));
}

// The pin names the first register of the block, and the result holds one 16-bit value per
// register.
boost::asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_registers(const Robot& robot,
                                                                                  std::string device,
                                                                                  std::string pin,
                                                                                  std::uint32_t count) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.read_holding_registers(got->second, static_cast<std::uint16_t>(count));
}

boost::asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers(const Robot& robot,
                                                                                std::string device, std::string pin,
                                                                                std::uint32_t count) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.read_input_registers(got->second, static_cast<std::uint16_t>(count));
}

boost::asio::awaitable<Result<void>> write_single_coil(const Robot& robot, std::string device, std::string pin,
                                                       bool value) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.write_single_coil(got->second, value);
}

boost::asio::awaitable<Result<void>> write_single_register(const Robot& robot, std::string device, std::string pin,
                                                           std::uint16_t value) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.write_single_register(got->second, value);
}

// The pin is the address of the first value and the rest go to the addresses after it: two values
// at pin "20" write coils 20 and 21. The vector's length sets the quantity, so no count is passed.
boost::asio::awaitable<Result<void>> write_multiple_coils(const Robot& robot, std::string device, std::string pin,
                                                          std::vector<bool> values) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.write_multiple_coils(got->second, std::move(values));
}

boost::asio::awaitable<Result<void>> write_multiple_registers(const Robot& robot, std::string device,
                                                              std::string pin, std::vector<std::uint16_t> values) {
  auto got = co_await get_modbus(robot, std::move(device), std::move(pin));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await got->first.write_multiple_registers(got->second, std::move(values));
}

}  // namespace velmar::cmd::modbus
