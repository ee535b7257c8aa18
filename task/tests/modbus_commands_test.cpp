// Named Modbus devices: stored definitions, pin and device resolution, and requests on a named device through
// the process's Modbus pool to a server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "task/testing/modbus_server.hpp"
#include "rc/tool.hpp"
#include "task/testing/services.hpp"
#include "task/modbus_commands.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_modbus_commands_test {
namespace {

namespace mb = velmar::tool::modbus;
namespace cmd = velmar::cmd::modbus;
using orvik::modbus::Modbus;
using orvik::modbus::ModbusRegister;
using task_test::run;

// Port and slave are 32 bits wide, so a test can pass a port above 65535.
Modbus device(orvik::modbus::ModbusKind kind, std::string address = "", std::uint32_t port = 0,
              std::uint32_t slave = 0) {
  Modbus m;
  m.set_kind(kind);
  m.set_address(std::move(address));
  m.set_port(port);
  m.set_slave_id(slave);
  return m;
}

ModbusRegister reg(std::uint32_t address) {
  ModbusRegister r;
  r.set_kind(orvik::modbus::HOLDING_REGISTER);
  r.set_address(address);
  return r;
}

// One simulated robot serves the whole suite, so definitions stored by one test can still be there
// in the next. Tests therefore use device names of their own and check device lists with
// IsSupersetOf rather than for equality.
class ModbusCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new task_test::SimRobot(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  velmar::cmd::Robot robot() const { return {*sim_->rc, 0}; }
  static task_test::SimRobot* sim_;
};
task_test::SimRobot* ModbusCommands::sim_ = nullptr;

// Folds success and failure into one string, so that a table row can state either outcome.
std::string error_text(const velmar::Result<std::pair<mb::Context, std::uint16_t>>& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST_F(ModbusCommands, DefinitionsAreStoredListedAndRemoved) {
  const auto r = robot();
  ASSERT_TRUE(run(cmd::save_modbus(r, "plc", device(orvik::modbus::MODBUS_TCP, "10.0.0.2", 502, 3))));
  // "plc_b" is chosen to begin with "plc_": register x of plc_b has the key
  // modbus_register_plc_b_x, which also begins with modbus_register_plc_, the prefix of plc's
  // registers. Cut after that prefix it reads "b_x", the extra name expected in plc's list below.
  ASSERT_TRUE(run(cmd::save_modbus(r, "plc_b", device(orvik::modbus::ROBOT))));
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "plc", "speed", reg(40))));
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "plc_b", "x", reg(1))));
  // There are two layers: value() throws if the store failed, while the optional inside is empty
  // for a name without a definition.
  const auto loaded = cmd::load_modbus(r, "plc").value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->address(), "10.0.0.2");
  EXPECT_EQ(loaded->slave_id(), 3u);
  EXPECT_EQ(cmd::load_modbus_register(r, "plc", "speed").value()->address(), 40u);

  const auto devices = cmd::load_modbus_list(r).value();
  EXPECT_THAT(devices, ::testing::IsSupersetOf({"plc", "plc_b"}));
  for (const auto& d : devices) EXPECT_FALSE(d.starts_with("register_")) << d;  // registers are not devices
  auto regs = cmd::load_modbus_register_list(r, "plc").value();
  std::sort(regs.begin(), regs.end());
  EXPECT_EQ(regs, (std::vector<std::string>{"b_x", "speed"}));  // "plc_b" shares the key prefix
  EXPECT_EQ(cmd::load_modbus_register_list(r, "plc_b").value(), std::vector<std::string>{"x"});

  // Saving nullopt removes the entry. The device and its register are separate entries, each
  // removed by its own call.
  ASSERT_TRUE(run(cmd::save_modbus(r, "plc_b", std::nullopt)));
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "plc_b", "x", std::nullopt)));
  EXPECT_FALSE(cmd::load_modbus(r, "plc_b").value());
  EXPECT_TRUE(cmd::load_modbus_register_list(r, "plc_b").value().empty());
  // The pin is a plain number, which resolves without a register, so the error comes from the
  // missing device.
  auto gone = run(cmd::get_modbus(r, "plc_b", "1"));
  EXPECT_EQ(error_text(gone), "error: none device");
}

// A device whose name begins like a register key is listed, and it and the register of that key keep their own
// definitions. The save lines name what the Part's pair names: the name and the definition.
TEST_F(ModbusCommands, DeviceNamedLikeARegisterKeyIsListedAndKeepsItsOwnDefinition) {
  const auto r = robot();
  const auto file = test_support::temp_path("task_modbus_commands_save.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(cmd::save_modbus(r, "dev", device(orvik::modbus::MODBUS_TCP, "10.0.0.2", 502))));
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "dev", "temp", reg(40))));
  // A device normally gets the key modbus_ plus its name, here modbus_register_dev_temp, which is
  // already the key of register temp on dev. The device is kept under modbus/register_dev_temp
  // instead, so neither overwrites the other.
  ASSERT_TRUE(run(cmd::save_modbus(r, "register_dev_temp", device(orvik::modbus::MODBUS_TCP, "10.0.0.7", 503))));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::modbus - save_modbus_register((\"temp\", Some("));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::modbus - save_modbus((\"register_dev_temp\", Some("));

  EXPECT_THAT(cmd::load_modbus_list(r).value(), ::testing::IsSupersetOf({"dev", "register_dev_temp"}));
  EXPECT_EQ(cmd::load_modbus_register(r, "dev", "temp").value()->address(), 40u);
  EXPECT_EQ(cmd::load_modbus(r, "register_dev_temp").value()->address(), "10.0.0.7");
  EXPECT_EQ(cmd::load_modbus_register_list(r, "dev").value(), std::vector<std::string>{"temp"});

  // A definition that would not read back is not stored, and the warning names the key the store keeps the
  // device under, not the register's key of the same spelling.
  ASSERT_TRUE(run(cmd::save_modbus(r, "register_dev_temp", device(orvik::modbus::MODBUS_TCP, "\xff", 503))));
  // The byte 0xfe, like 0xff above, never occurs in UTF-8, which protobuf text fields must hold,
  // so the message would not parse again. The save still reports success; the warning is the sign
  // that nothing was stored.
  ASSERT_TRUE(run(cmd::save_modbus(r, "dev", device(orvik::modbus::MODBUS_TCP, "\xfe", 502))));
  EXPECT_TRUE(log.wait_for("WARN velmar::cmd::modbus - modbus/register_dev_temp not stored: ")) << log.text();
  EXPECT_TRUE(log.wait_for("WARN velmar::cmd::modbus - modbus_dev not stored: ")) << log.text();
  EXPECT_EQ(log.text().find("modbus_register_dev_temp not stored"), std::string::npos) << log.text();
  // A refused save leaves the earlier definition in place.
  EXPECT_EQ(cmd::load_modbus(r, "register_dev_temp").value()->address(), "10.0.0.7");
  EXPECT_EQ(cmd::load_modbus(r, "dev").value()->address(), "10.0.0.2");

  ASSERT_TRUE(run(cmd::save_modbus(r, "register_dev_temp", std::nullopt)));
  EXPECT_FALSE(cmd::load_modbus(r, "register_dev_temp").value());
  EXPECT_EQ(cmd::load_modbus_register(r, "dev", "temp").value()->address(), 40u);
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "dev", "temp", std::nullopt)));
  ASSERT_TRUE(run(cmd::save_modbus(r, "dev", std::nullopt)));
}

TEST_F(ModbusCommands, DefinitionKindsGiveTheirPoolAddresses) {
  using orvik::modbus::ModbusKind;
  // Two rows are less plain: port 65536 + 503 = 66039 keeps its low 16 bits, 503, and the kind
  // number 17 gives the same address as ROBOT.
  const struct {
    Modbus def;
    mb::Address address;
  } cases[] = {
      {device(orvik::modbus::ROBOT), mb::RobotIo{true}},
      {device(orvik::modbus::FLANGE), mb::FlangeIo{true}},
      {device(orvik::modbus::EXTRA), mb::ExtraIo{true}},
      {device(orvik::modbus::MODBUS_FLANGE), mb::Flange{true}},
      {device(orvik::modbus::MODBUS_RTU, "/dev/ttyS1"), mb::Rtu{"/dev/ttyS1"}},
      {device(orvik::modbus::MODBUS_TCP, "192.168.1.20", 502), mb::Tcp{boost::asio::ip::make_address("192.168.1.20"), 502}},
      {device(orvik::modbus::MODBUS_TCP, "fe80::1", 65536 + 503), mb::Tcp{boost::asio::ip::make_address("fe80::1"), 503}},
      {device(static_cast<ModbusKind>(17)), mb::RobotIo{true}},
  };
  for (const auto& c : cases) {
    const auto a = cmd::address_of(c.def, true);
    ASSERT_TRUE(a) << c.def.ShortDebugString();
    EXPECT_EQ(mb::debug(*a), mb::debug(c.address));
  }
  EXPECT_EQ(mb::debug(cmd::address_of(device(orvik::modbus::ROBOT), false).value()), "RobotIo { simu: false }");
  // 300 does not fit an octet of an IPv4 address, so parsing fails. That is a Custom error,
  // whereas failed requests give Io.
  const auto bad = cmd::address_of(device(orvik::modbus::MODBUS_TCP, "192.168.1.300", 502), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), velmar::Error::Kind::Custom);
}

TEST_F(ModbusCommands, PinsResolveToRegistersOrNumbers) {
  task_test::ModbusServer server;
  const auto r = robot();
  const auto port = server.address().port;
  ASSERT_TRUE(run(cmd::save_modbus(r, "pins", device(orvik::modbus::MODBUS_TCP, "127.0.0.1", port, 3))));
  // The register points at 40, not 12, so the result shows whether the name or the number was
  // used.
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "pins", "12", reg(40))));
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "pins", "wide", reg(65537))));
  // A pin is looked up as a register name first and then read as a number. A stored address above
  // 65535 is cut, 65537 to 1, but a number given as the pin must fit 16 bits: 65536 is refused, as
  // are a minus sign, a leading space and empty text.
  const struct {
    std::string device, pin;
    std::string outcome;  // "ok" or the error's display text
    std::uint16_t address;
  } cases[] = {
      {"pins", "12", "ok", 40},         // a register named "12" wins over the number
      {"pins", "13", "ok", 13},
      {"pins", "wide", "ok", 1},        // low 16 bits
      {"pins", "65535", "ok", 65535},
      {"pins", "65536", "error: none pin", 0},
      {"pins", "-1", "error: none pin", 0},
      {"pins", " 1", "error: none pin", 0},
      {"pins", "", "error: none pin", 0},
      {"nothing", "5", "error: none device", 0},
      {"nothing", "speed", "error: none pin", 0},  // the pin is resolved first
  };
  for (const auto& c : cases) {
    const auto got = run(cmd::get_modbus(r, c.device, c.pin));
    EXPECT_EQ(error_text(got), c.outcome) << c.device << " " << c.pin;
    if (got) {
      EXPECT_EQ(got->second, c.address) << c.pin;
      EXPECT_EQ(got->first.slave(), 3);
    }
  }
  ASSERT_TRUE(run(cmd::save_modbus(r, "badip", device(orvik::modbus::MODBUS_TCP, "not an address", 502))));
  const auto bad = run(cmd::get_modbus(r, "badip", "1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), velmar::Error::Kind::Custom);
}

TEST_F(ModbusCommands, NamedDevicesShareTheirConnection) {
  task_test::ModbusServer server;
  server.set_register(40, 1234);
  server.set_register(41, 5);
  const auto r = robot();
  const auto port = server.address().port;
  // Both names have the same host and port but different slave ids: the pool shares a connection
  // by address, and the slave id goes with each request.
  ASSERT_TRUE(run(cmd::save_modbus(r, "left", device(orvik::modbus::MODBUS_TCP, "127.0.0.1", port, 3))));
  ASSERT_TRUE(run(cmd::save_modbus(r, "right", device(orvik::modbus::MODBUS_TCP, "127.0.0.1", port, 4))));
  ASSERT_TRUE(run(cmd::save_modbus_register(r, "left", "speed", reg(40))));

  EXPECT_EQ(run(cmd::read_holding_registers(r, "left", "speed", 2)).value(), (std::vector<std::uint16_t>{1234, 5}));
  ASSERT_TRUE(run(cmd::write_single_register(r, "right", "42", 9)));
  ASSERT_TRUE(run(cmd::write_multiple_coils(r, "right", "0", {true, true})));
  // 0x10003 is 65539, which asks for 3 coils once cut; the third was never written and reads
  // false.
  EXPECT_EQ(run(cmd::read_coils(r, "left", "0", 0x10003)).value(), (std::vector<bool>{true, true, false}));  // low 16 bits
  EXPECT_EQ(server.holding(42), 9);
  EXPECT_EQ(server.connections(), 1);
  // One entry per request, in order: left's read, right's two writes, left's read.
  EXPECT_EQ(server.units(), (std::vector<std::uint8_t>{3, 4, 4, 3}));

  const auto left = run(cmd::get_modbus(r, "left", "0")).value().first;
  const auto right = run(cmd::get_modbus(r, "right", "0")).value().first;
  EXPECT_TRUE(left.same_connection(right));
  ASSERT_TRUE(run(cmd::set_modbus_timeout(r, "right", 250)));
  // The timeout belongs to the shared connection: set through right, it shows in the context taken
  // for left beforehand.
  EXPECT_EQ(left.timeout(), 250u);

  // A request that fails is the error Io.
  server.set_mode(task_test::ModbusServer::Mode::Exception);
  // The server does answer here, but with a Modbus exception, which the caller gets as an error
  // and not as a value.
  const auto failed = run(cmd::read_input_registers(r, "left", "0", 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), velmar::Error::Kind::Io);
  // A device nobody serves: Io.
  ASSERT_TRUE(run(cmd::save_modbus(r, "dead", device(orvik::modbus::MODBUS_TCP, "127.0.0.1", 1))));
  const auto dead = run(cmd::read_discrete_inputs(r, "dead", "0", 1));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind(), velmar::Error::Kind::Io);
}

}  // namespace
}  // namespace file_modbus_commands_test
