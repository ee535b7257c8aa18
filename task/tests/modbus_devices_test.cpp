// The robot's own Modbus devices on the simulated arm: the IO groups' address tables, writes becoming IO
// commands, and the flange tunnel's time limits.
#include <gtest/gtest.h>

#include "controller/status/status.hpp"
#include "rc/instance.hpp"
#include "task/testing/services.hpp"
#include "task/modbus.hpp"
#include "task/modbus_devices.hpp"

namespace file_modbus_devices_test {
namespace {

namespace mb = velmar::tool::modbus;
using controller::cmd::state::IoKind;
using task_test::run;

/// A pool whose internal devices belong to `sim`.
struct SimPool {
  explicit SimPool(const velmar::Velmar& rc)
      : pool(nullptr, [&rc](bool) -> velmar::Result<const velmar::Velmar*> { return &rc; }) {}
  mb::Context get(const mb::Address& a) {
    auto ctx = run(pool.get(a));
    EXPECT_TRUE(ctx) << ctx.error().display();
    return *ctx;
  }
  mb::ModbusPool pool;
};

std::vector<bool> bits(const mb::Response& r) {
  if (const auto* c = std::get_if<mb::rsp::ReadCoils>(&r)) return c->coils;
  if (const auto* d = std::get_if<mb::rsp::ReadDiscreteInputs>(&r)) return d->inputs;
  ADD_FAILURE() << "not a bit answer: " << r.index();
  return {};
}

std::vector<std::uint16_t> words(const mb::Response& r) {
  if (const auto* h = std::get_if<mb::rsp::ReadHoldingRegisters>(&r)) return h->registers;
  if (const auto* i = std::get_if<mb::rsp::ReadInputRegisters>(&r)) return i->registers;
  ADD_FAILURE() << "not a register answer: " << r.index();
  return {};
}

class ModbusIo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new task_test::SimRobot(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static const velmar::Velmar& rc() { return *sim_->rc; }
  static controller::status::Status status() { return *rc().get_status(); }
  static task_test::SimRobot* sim_;
};
task_test::SimRobot* ModbusIo::sim_ = nullptr;

TEST_F(ModbusIo, ReadsCopyTheSnapshotWithZerosPastTheEnd) {
  const auto s = status();
  ASSERT_GT(s.robot_do.size(), 0u);
  ASSERT_GT(s.robot_ao.size(), 0u);
  mb::robot_io::Modbus robot(rc());
  mb::flange_io::Modbus flange(rc());
  mb::extra_io::Modbus extra(rc());
  const auto ndi = static_cast<std::uint16_t>(s.robot_di.size());
  const auto ndo = static_cast<std::uint16_t>(s.robot_do.size());

  EXPECT_TRUE(bits(run(robot.serve(mb::req::ReadCoils{0, 0}))).empty());
  EXPECT_EQ(bits(run(robot.serve(mb::req::ReadDiscreteInputs{ndi, 3}))), std::vector<bool>(3, false));
  EXPECT_EQ(bits(run(robot.serve(mb::req::ReadCoils{65535, 2}))), std::vector<bool>(2, false));  // no wrap
  EXPECT_EQ(bits(run(robot.serve(mb::req::ReadCoils{0, ndo}))).size(), ndo);
  EXPECT_EQ(words(run(flange.serve(mb::req::ReadHoldingRegisters{0, 2}))), std::vector<std::uint16_t>(2, 0));
  EXPECT_EQ(words(run(flange.serve(mb::req::ReadInputRegisters{0, 3}))), std::vector<std::uint16_t>(3, 0));
  EXPECT_EQ(words(run(extra.serve(mb::req::ReadInputRegisters{0, 1}))).size(), 1u);

  // The unit id selects nothing; the debug form is the same for every group.
  flange.set_slave(7);
  EXPECT_EQ(flange.debug(), "Orvik RobotIo(7)");
  SimPool pool(rc());
  auto a = pool.get(mb::RobotIo{true});
  auto b = a;
  b.set_slave(17);
  EXPECT_EQ(run(a.read_discrete_inputs(0, ndi)).value(), run(b.read_discrete_inputs(0, ndi)).value());
  EXPECT_EQ(a.timeout(), mb::kDefaultTimeout);
}

TEST_F(ModbusIo, WritesBecomeIoCommandsOfTheGroup) {
  const auto s = status();
  const auto last_ao = static_cast<std::uint16_t>(s.robot_ao.size() - 1);
  SimPool pool(rc());
  auto ctx = pool.get(mb::RobotIo{true});

  ASSERT_TRUE(run(ctx.write_single_register(last_ao, 0xFFFE)));  // raw 16-bit, unchanged
  task_test::eventually([&] { return status().robot_ao[last_ao] == 0xFFFE; });
  EXPECT_EQ(run(ctx.read_holding_registers(last_ao, 3)).value(), (std::vector<std::uint16_t>{0xFFFE, 0, 0}));

  ASSERT_TRUE(run(ctx.write_multiple_coils(0, {true, false, true})));
  task_test::eventually([&] { return status().robot_do[2]; });
  EXPECT_EQ(run(ctx.read_coils(0, 3)).value(), (std::vector<bool>{true, false, true}));
  ASSERT_TRUE(run(ctx.write_single_coil(1, true)));
  task_test::eventually([&] { return status().robot_do[1]; });
  ASSERT_TRUE(run(ctx.write_multiple_coils(0, {false, false, false})));
}

TEST_F(ModbusIo, AWriteTheRobotRefusesIsAServerDeviceFailure) {
  const auto s = status();
  const auto ndo = static_cast<std::uint16_t>(s.robot_do.size());
  mb::robot_io::Modbus robot(rc());
  const struct {
    mb::Request request;
    std::uint8_t function;
  } cases[] = {
      {mb::req::WriteSingleCoil{200, true}, mb::fc::kWriteSingleCoil},
      {mb::req::WriteMultipleRegisters{65535, {1, 2}}, mb::fc::kWriteMultipleRegisters},  // stops at the first
      {mb::req::WriteMultipleCoils{static_cast<std::uint16_t>(ndo - 1), {true, true, true}}, mb::fc::kWriteMultipleCoils},
  };
  for (const auto& c : cases) {
    const auto r = run(robot.serve(c.request));
    const auto* e = std::get_if<mb::rsp::Exception>(&r);
    ASSERT_NE(e, nullptr) << r.index();
    EXPECT_EQ(e->function, c.function);
    EXPECT_EQ(e->code, mb::exception::kServerDeviceFailure);
  }
  // The first element of the refused run was written; the run stopped at the missing channel.
  task_test::eventually([&] { return status().robot_do[ndo - 1]; });
  EXPECT_EQ(status().robot_ao[0], s.robot_ao[0]);  // 65535 failed, 0 was never sent
  mb::flange_io::Modbus flange(rc());
  const auto r = run(flange.serve(mb::req::WriteSingleRegister{0, 5}));  // the flange has no analog outputs
  EXPECT_TRUE(std::holds_alternative<mb::rsp::Exception>(r));

  // Through the pool the exception is an I/O error, and an answer for the failure count.
  SimPool pool(rc());
  auto ctx = pool.get(mb::FlangeIo{true});
  auto w = run(ctx.write_single_coil(200, true));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), velmar::Error::Kind::Io);
  EXPECT_EQ(ctx.failures(), 0u);
  run(robot.serve(mb::req::WriteSingleCoil{static_cast<std::uint16_t>(ndo - 1), false}));
}

TEST_F(ModbusIo, FlangeTunnelTakesTheTimeLimitItself) {
  SimPool pool(rc());
  auto ctx = pool.get(mb::Flange{true});
  EXPECT_EQ(ctx.timeout(), 0u);
  const struct {
    std::uint32_t set, tunnel;
  } cases[] = {{0, 600}, {50, 100}, {300, 300}, {1000, 600}, {100, 100}, {600, 600}};
  for (const auto& c : cases) {
    run(ctx.set_timeout(c.set));
    EXPECT_EQ(ctx.timeout(), 0u) << c.set;
    EXPECT_EQ(mb::flange::clamp_timeout(c.set), c.tunnel);
  }
  mb::flange::Modbus tunnel(rc(), true);
  EXPECT_TRUE(tunnel.take_timeout(50));
  EXPECT_EQ(tunnel.timeout(), 100u);
  tunnel.set_slave(3);
  EXPECT_EQ(tunnel.debug(), "Orvik Modbus(3)");
}

TEST_F(ModbusIo, SimulatedFlangeTunnelEndsWithTimedOut) {
  SimPool pool(rc());
  auto ctx = pool.get(mb::Flange{true});
  run(ctx.set_timeout(50));  // the tunnel waits 100 ms, then the margin
  ctx.set_slave(1);
  // The simulated controller takes the request but never answers it; a full queue fails at once. Either way
  // the call ends, as "timed out", and counts as an answer for the connection.
  for (int i = 0; i < 2; ++i) {
    auto r = run(ctx.read_holding_registers(0, 2));
    ASSERT_FALSE(r);
    const auto* io = r.error().io_error();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, IoKind::TimedOut);
    EXPECT_EQ(ctx.failures(), 0u);
  }
  // A request the controller could not encode is not queued.
  auto bad = run(ctx.read_coils(0, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().io_error()->kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace file_modbus_devices_test
