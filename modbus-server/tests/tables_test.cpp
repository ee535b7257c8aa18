// The four register tables and the service's dispatch, on the simulated robot.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "orvik/dynamic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/safety.pb.h"
#include "orvik_modbus_server/lib.hpp"
#include "orvik_modbus_server/op/convert.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"
#include "rc/testing/simulated.hpp"
#include "rc/velmar.hpp"
#include "rig.hpp"
#include "test_support/eventually.hpp"

namespace orvik_modbus_server {
namespace file_tables_test {
namespace {

using modbus_test::run;
namespace req = frame::req;
namespace rsp = frame::rsp;

velmar::cmd::Robot robot() {
  (void)modbus_test::io();
  return velmar::cmd::Robot{*velmar::RC_SIMU.get(), 0};
}

std::expected<frame::Reply, std::error_code> call(const MbServer& s, frame::Request r) {
  return run(s.call(std::move(r)));
}

std::vector<std::uint16_t> hold(const MbServer& s, std::uint16_t address, std::uint16_t count = 1) {
  auto r = call(s, req::ReadHoldingRegisters{address, count});
  EXPECT_TRUE(r.has_value());
  return r ? std::get<rsp::ReadHoldingRegisters>(*r).values : std::vector<std::uint16_t>{};
}

std::vector<bool> coils(const MbServer& s, std::uint16_t address, std::uint16_t count = 1) {
  auto r = call(s, req::ReadCoils{address, count});
  EXPECT_TRUE(r.has_value());
  return r ? std::get<rsp::ReadCoils>(*r).values : std::vector<bool>{};
}

bool coil(const MbServer& s, std::uint16_t address) {
  const auto v = coils(s, address);
  return !v.empty() && v[0];
}

void write(const MbServer& s, std::uint16_t address, std::uint16_t value) {
  auto r = call(s, req::WriteSingleRegister{address, value});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, frame::Reply(rsp::WriteSingleRegister{address, value})) << address;
}

TEST(HoldingRegisters, ArmSettingsReadBackAsWritten) {
  const MbServer s(true);
  write(s, 200, 150);
  EXPECT_EQ(hold(s, 200)[0], 100);
  write(s, 200, 5);
  EXPECT_EQ(hold(s, 200)[0], 10);
  write(s, 200, 100);

  write(s, 220, 1500);
  EXPECT_DOUBLE_EQ(robot().get_payload().mass(), 1.5);
  EXPECT_EQ(hold(s, 220)[0], 1500);
  // Centre of mass and gravity are signed both ways: writing back what was read changes nothing.
  write(s, 223, 0xFF9C);  // -100 mm
  EXPECT_DOUBLE_EQ(robot().get_payload().cog().z(), -0.1);
  EXPECT_DOUBLE_EQ(robot().get_payload().mass(), 1.5);
  EXPECT_EQ(hold(s, 223)[0], 0xFF9C);
  write(s, 232, 0xD9AE);
  EXPECT_DOUBLE_EQ(robot().get_gravity().z(), -9.81);
  EXPECT_EQ(hold(s, 232)[0], 0xD9AE);
  write(s, 231, 0);
  EXPECT_DOUBLE_EQ(robot().get_gravity().z(), -9.81);  // the other components kept
}

TEST(HoldingRegisters, TcpIsReadModifyWrite) {
  const MbServer s(true);
  write(s, 212, 50);  // TCP z 50 mm
  auto tcp = hold(s, 210, 6);
  EXPECT_EQ(tcp[2], 50);
  EXPECT_NEAR(robot().get_tcp().position().z(), 0.05, 1e-12);
  write(s, 212, 0);
}

TEST(HoldingRegisters, SignalsAndShortcuts) {
  const MbServer s(true);
  // LED and voice writes reach the boards only while the arm is powered: before the arm is on (the coil tests
  // power it) the controller refuses them (Faild(PowerOff)), and the master is told so.
  ASSERT_FALSE(robot().get_status()->arm_power);
  for (const auto& [address, value] : {std::pair{702, 0x1234}, {710, 16}, {711, 4}}) {
    const auto a = static_cast<std::uint16_t>(address);
    const auto r = call(s, req::WriteSingleRegister{a, static_cast<std::uint16_t>(value)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, frame::Reply(rsp::Exception{0x06, frame::ExceptionCode::ServerDeviceFailure})) << address;
  }
  write(s, 1010, 7);
  write(s, 1255, 9);
  EXPECT_EQ(hold(s, 1255)[0], 9);
  EXPECT_EQ(hold(s, 1010)[0], 7);
  write(s, 350, 9);  // no shortcut 9: nothing
  EXPECT_EQ(hold(s, 350)[0], 0);
  EXPECT_EQ(hold(s, 400)[0], 0);
}

TEST(HoldingRegisters, BlockBelongsToTheConnection) {
  const MbServer a(true), b(true);
  auto r = call(a, req::WriteMultipleRegisters{300, {1, 2, 3}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<rsp::WriteMultipleRegisters>(*r), (rsp::WriteMultipleRegisters{300, 3}));
  write(a, 355, 0xFFFD);
  EXPECT_EQ(hold(a, 300, 3), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(hold(a, 355)[0], 0xFFFD);
  EXPECT_EQ(hold(b, 300, 3), (std::vector<std::uint16_t>{0, 0, 0}));
}

TEST(Reads, WindowPastTheImageReadsZero) {
  const MbServer s(true);
  write(s, 1999 - 0, 0);  // unlisted: only answered
  const auto w = coils(s, 1995, 10);
  ASSERT_EQ(w.size(), 10u);
  for (std::size_t i = 5; i < 10; ++i) EXPECT_FALSE(w[i]);
  EXPECT_EQ(hold(s, 2000, 3), (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_TRUE(hold(s, 0, 0).empty());
}

// Each read answers only its window: the entries must match what single-entry reads of the same table give,
// whatever groups of entries the window starts, ends or cuts through.
template <class Req, class Rsp>
void windows_match_single_reads(const MbServer& s, std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> cases) {
  using T = typename decltype(Rsp::values)::value_type;
  const auto read = [&](std::uint16_t address, std::uint16_t count) {
    auto r = call(s, Req{address, count});
    EXPECT_TRUE(r.has_value()) << address << "+" << count;
    return r ? std::get<Rsp>(*r).values : decltype(Rsp::values){};
  };
  std::vector<T> table;
  for (std::uint16_t a = 0; a < op::kImageSize; ++a) {
    const auto one = read(a, 1);
    ASSERT_EQ(one.size(), 1u);
    table.push_back(one[0]);
  }
  for (const auto& [address, count] : cases) {
    const auto got = read(address, count);
    ASSERT_EQ(got.size(), count) << address << "+" << count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = address + i;
      EXPECT_EQ(got[i], at < table.size() ? table[at] : T{}) << "address " << at << " in " << address << "+" << count;
    }
  }
}

TEST(Reads, WindowsMatchSingleEntryReads) {
  const MbServer s(true);
  // Entries that differ from their neighbours: the connection's block, signals, an output.
  std::vector<std::uint16_t> joints(12);
  for (std::size_t i = 0; i < joints.size(); ++i) joints[i] = static_cast<std::uint16_t>(0x100 + i);
  ASSERT_TRUE(call(s, req::WriteMultipleRegisters{300, joints}).has_value());
  ASSERT_TRUE(call(s, req::WriteMultipleRegisters{320, {11, 12, 13, 14, 15, 16}}).has_value());
  ASSERT_TRUE(call(s, req::WriteMultipleRegisters{351, {1, 2, 3, 4, 0xFFFE}}).has_value());
  write(s, 1000, 41);
  write(s, 1001, 42);
  write(s, 1255, 43);
  ASSERT_TRUE(call(s, req::WriteSingleCoil{500, true}).has_value());
  ASSERT_TRUE(call(s, req::WriteSingleCoil{507, true}).has_value());
  ASSERT_TRUE(test_support::eventually([&] { return coils(s, 500, 8) == std::vector<bool>{true, false, false, false, false, false, false, true}; }));

  windows_match_single_reads<req::ReadHoldingRegisters, rsp::ReadHoldingRegisters>(
      s, {{0, 125}, {0, 0}, {195, 10}, {199, 2}, {205, 7}, {215, 1}, {216, 4}, {223, 10}, {232, 1}, {298, 125},
          {311, 10}, {325, 6}, {335, 16}, {350, 6}, {355, 1}, {356, 100}, {499, 3}, {521, 1}, {599, 3}, {602, 98},
          {700, 3}, {702, 1}, {711, 125}, {999, 2}, {1000, 125}, {1130, 125}, {1255, 1}, {1256, 3}, {1900, 125},
          {1999, 125}, {65500, 125}});
  windows_match_single_reads<req::ReadInputRegisters, rsp::ReadInputRegisters>(
      s, {{0, 125}, {250, 125}, {299, 2}, {305, 10}, {311, 9}, {319, 2}, {325, 1}, {326, 125}, {499, 2}, {501, 20},
          {521, 79}, {600, 1}, {601, 2}, {1999, 2}, {2000, 1}});
  windows_match_single_reads<req::ReadCoils, rsp::ReadCoils>(
      s, {{0, 2000}, {0, 100}, {95, 6}, {101, 1}, {102, 252}, {354, 1}, {399, 3}, {401, 100}, {505, 10},
          {509, 2}, {511, 9}, {519, 3}, {531, 1}, {532, 188}, {700, 30}, {720, 1}, {721, 1279}, {1995, 10},
          {65535, 2000}});
  windows_match_single_reads<req::ReadDiscreteInputs, rsp::ReadDiscreteInputs>(
      s, {{0, 2000}, {0, 500}, {499, 2}, {507, 4}, {510, 2}, {512, 8}, {519, 2}, {531, 1}, {532, 1468}, {1999, 2}});

  ASSERT_TRUE(call(s, req::WriteSingleCoil{500, false}).has_value());
  ASSERT_TRUE(call(s, req::WriteSingleCoil{507, false}).has_value());
  EXPECT_TRUE(test_support::eventually([&] { return !coil(s, 500) && !coil(s, 507); }));
}

TEST(Coils, TaskBitsAndOutputs) {
  const MbServer s(true);
  EXPECT_EQ(coils(s, 400, 2), (std::vector<bool>{true, false}));  // no main task
  auto r = call(s, req::WriteSingleCoil{401, true});  // no main task: only the echo
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<rsp::WriteSingleCoil>(*r), (rsp::WriteSingleCoil{401, true}));

  ASSERT_TRUE(call(s, req::WriteSingleCoil{501, true}).has_value());
  EXPECT_TRUE(test_support::eventually([&] { return coil(s, 501); }));
  ASSERT_TRUE(call(s, req::WriteSingleCoil{501, false}).has_value());
  EXPECT_TRUE(test_support::eventually([&] { return !coil(s, 501); }));
  ASSERT_TRUE(call(s, req::WriteSingleCoil{508, true}).has_value());  // no such output: echo only
  EXPECT_FALSE(coil(s, 508));

  ASSERT_TRUE(call(s, req::WriteSingleCoil{720, true}).has_value());
}

TEST(Coils, KinematicsOnTheBlock) {
  const MbServer s(true);
  // Joints all zero: forward kinematics fills the first Cartesian block, inverse gives joints back.
  ASSERT_TRUE(call(s, req::WriteSingleCoil{300, true}).has_value());
  const auto cart = hold(s, 320, 6);
  EXPECT_NE(cart, std::vector<std::uint16_t>(6, 0));
  velmar::cmd::Pose zero;
  zero.set_kind(orvik::posture::pose::JOINT);
  for (int i = 0; i < 6; ++i) zero.mutable_joint()->add_joint(0.0);
  const auto handle = robot();  // outlives the operation
  auto want = run(handle.kinematics_forward(zero));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(cart, op::convert::motion::cpose2reg(*want));
  ASSERT_TRUE(call(s, req::WriteSingleCoil{301, true}).has_value());
  EXPECT_EQ(hold(s, 300, 12).size(), 12u);
}

TEST(Coils, MoveCoilMovesTheArm) {
  const MbServer s(true);
  ASSERT_TRUE(call(s, req::WriteSingleCoil{100, true}).has_value());  // power on, enable
  ASSERT_TRUE(test_support::eventually([&] { return coil(s, 100); }));
  // Joint 1 to a quarter turn: turns 0, fraction 0x4000; velocity 1 rad/s, acceleration 2.
  std::vector<std::uint16_t> block(12, 0);
  block[1] = 0x4000;
  ASSERT_TRUE(call(s, req::WriteMultipleRegisters{300, block}).has_value());
  ASSERT_TRUE(call(s, req::WriteMultipleRegisters{351, {2000, 1000}}).has_value());
  ASSERT_TRUE(call(s, req::WriteSingleCoil{350, true}).has_value());
  EXPECT_TRUE(test_support::eventually(
      [] { return std::abs(robot().get_actual_joint_positions().at(0) - M_PI / 2) < 1e-3; }));
  auto in = call(s, req::ReadInputRegisters{300, 2});
  ASSERT_TRUE(in.has_value());
  const auto& j1 = std::get<rsp::ReadInputRegisters>(*in).values;
  EXPECT_EQ(j1[0], 0);
  EXPECT_NEAR(j1[1], 0x4000, 20);  // within 1e-3 rad
}

// The move coils go through the robot handle's checks: joint 3 at 3 rad (its limit 2.79) is refused before
// anything moves. The coil write is answered with Illegal Data Value, and the arm stays where it is instead of
// driving into the joint-limit watch.
TEST(Coils, MoveCoilToATargetBeyondTheJointLimitsLeavesTheArm) {
  const MbServer s(true);
  ASSERT_TRUE(call(s, req::WriteSingleCoil{100, true}).has_value());  // power on, enable
  ASSERT_TRUE(test_support::eventually([&] { return coil(s, 100); }));
  const auto handle = robot();  // outlives the wait
  ASSERT_TRUE(run(handle.wait_move(0)).has_value());  // an earlier move has come to rest
  const auto before = robot().get_actual_joint_positions();
  ASSERT_EQ(before.size(), 6u);
  const auto limits = robot().get_joint_limit();
  ASSERT_EQ(limits.size(), 6u);
  ASSERT_LT(limits[2].max_position(), 3.0);
  std::vector<double> target(before.begin(), before.end());
  target[2] = 3.0;
  ASSERT_TRUE(call(s, req::WriteMultipleRegisters{300, op::convert::motion::jpose2reg(target)}).has_value());
  ASSERT_TRUE(call(s, req::WriteMultipleRegisters{351, {2000, 1000}}).has_value());
  const auto refused = call(s, req::WriteSingleCoil{350, true});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, frame::Reply(rsp::Exception{0x05, frame::ExceptionCode::IllegalDataValue}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto after = robot().get_actual_joint_positions();
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_NEAR(after.at(k), before[k], 1e-6) << k;
}

/// The real side's robot (MbServer(false)): the robot handle's fake controller, in the slot for the rest of the
/// process, with no status published (no IO pins listed). Its handler decides what the controller refuses.
rc_test::FakeController& refusing_arm() {
  static rc_test::FakeController* fake = [] {
    (void)modbus_test::io();  // the global services first
    auto* c = new rc_test::FakeController();
    auto status = controller::status::new_status_channel();
    static auto* open = new controller::status::StatusProducer(std::move(status.first));  // kept to the end
    (void)open;
    velmar::RC_REAL.set(std::make_unique<velmar::Velmar>(rc_test::asset_config(), c->channel(),
                                                         controller::event::Eventer::create(),
                                                         std::move(status.second)));
    return c;
  }();
  return *fake;
}

// A write the robot refuses is answered with an exception response, never echoed: Server Device Busy (06) for a
// refusal about what the arm is doing (a tool change or a move under a pending motion, during a stop's ramp or a
// power-down),
// Illegal Data Value (03) for a value refused on its merits, Server Device Failure (04) for the controller's other
// refusals. A write of several registers stops at the first refused one. What the robot takes is echoed.
TEST(Service, RefusedWritesAnswerAnException) {
  using controller::cmd::state::CmdError;
  using controller::cmd::state::CmdState;
  using frame::ExceptionCode;
  auto& arm = refusing_arm();
  const MbServer s(false);
  struct Case {
    const char* what;
    frame::Request request;
    const char* refused;  // the command the controller refuses ("" none)
    CmdState state;
    bool powering_down;
    frame::Reply reply;
    std::vector<std::string> sent;  // without the zero sleeps
  };
  const auto busy = [](std::uint8_t function) { return rsp::Exception{function, ExceptionCode::ServerDeviceBusy}; };
  const CmdState moving = CmdState::faild(CmdError::Kind::Moving);
  const Case cases[] = {
      {"tool under a pending move", req::WriteSingleRegister{212, 50}, "Tcp", moving, false, busy(0x06), {"Tcp"}},
      {"tool block under a pending move", req::WriteMultipleRegisters{210, {0, 0, 50}}, "Tcp", moving, false,
       busy(0x10), {"Tcp"}},
      {"tool taken", req::WriteSingleRegister{212, 50}, "", {}, false, rsp::WriteSingleRegister{212, 50}, {"Tcp"}},
      {"move coil during a power-down", req::WriteSingleCoil{350, true}, "", {}, true, busy(0x05), {}},
      {"move coil during a stop's ramp", req::WriteSingleCoil{350, true}, "Move",
       CmdState::faild(CmdError::Kind::Stopping), false, busy(0x05), {"Move"}},
      {"start coil during a power-down", req::WriteSingleCoil{100, true}, "", {}, true, busy(0x05), {}},
      {"payload refused", req::WriteSingleRegister{220, 1500}, "SetPayload", CmdState::faild(CmdError::Kind::InvalidData),
       false, rsp::Exception{0x06, ExceptionCode::IllegalDataValue}, {"SetPayload"}},
      {"output the robot does not list", req::WriteSingleCoil{501, true}, "", {}, false,
       rsp::Exception{0x05, ExceptionCode::IllegalDataValue}, {}},
      {"velocity factor timed out", req::WriteSingleRegister{200, 50}, "SetVelScale",
       CmdState::faild(CmdError::Kind::Timeout), false, rsp::Exception{0x06, ExceptionCode::ServerDeviceFailure},
       {"SetVelScale"}},
      {"emergency stop ignored", req::WriteSingleCoil{102, true}, "Estop", CmdState::ignored(), false,
       rsp::Exception{0x05, ExceptionCode::ServerDeviceFailure}, {"Estop"}},
      {"fan refused in a coil run", req::WriteMultipleCoils{720, {true}}, "SetFan",
       CmdState::faild(CmdError::Kind::NotSupport), false, rsp::Exception{0x0F, ExceptionCode::ServerDeviceFailure},
       {"SetFan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arm.clear();
    if (*c.refused != '\0') {
      arm.set_handler([name = std::string(c.refused), state = c.state](rc_test::FakeController::Command& cmd) {
        if (controller::cmd::cmd::name(cmd.cmd()) != name) return false;
        cmd.set_state(state);
        return true;
      });
    } else {
      arm.set_handler(nullptr);
    }
    velmar::RC_REAL.get()->powerdowns->under_way = c.powering_down ? 1 : 0;
    const auto r = call(s, c.request);
    velmar::RC_REAL.get()->powerdowns->under_way = 0;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.reply);
    EXPECT_EQ(arm.names(), c.sent);
  }
  arm.set_handler(nullptr);
  write(s, 212, 0);  // the stores are the process's: the tool back on the flange
}

TEST(Service, RefusesWhatItDoesNotServe) {
  const MbServer s(true);
  const frame::Request refused[] = {
      req::MaskWriteRegister{1, 2, 3},
      req::ReadWriteMultipleRegisters{0, 1, 0, {1}},
      req::Other{0x2B, {}},
      req::ReadHoldingRegisters{0, 126},
      req::ReadInputRegisters{0, 126},
      req::ReadCoils{0, 2001},
      req::ReadDiscreteInputs{0, 2001},
  };
  for (const auto& r : refused) {
    auto reply = call(s, r);
    ASSERT_FALSE(reply.has_value()) << frame::debug(r);
    EXPECT_EQ(reply.error(), std::errc::invalid_argument);
  }
  EXPECT_TRUE(call(s, req::ReadCoils{0, 2000}).has_value());
  EXPECT_TRUE(call(s, req::ReadHoldingRegisters{0, 125}).has_value());
}

TEST(Service, WriteMultipleCoilsWraps) {
  const MbServer s(true);
  auto r = call(s, req::WriteMultipleCoils{65535, {false, false}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<rsp::WriteMultipleCoils>(*r), (rsp::WriteMultipleCoils{65535, 2}));
}

}  // namespace
}  // namespace file_tables_test
}  // namespace orvik_modbus_server
