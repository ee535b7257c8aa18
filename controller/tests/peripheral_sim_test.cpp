// The peripheral command families on the simulated arm, through the controller's queue and cycle: LED, fan and
// voice answered by the simulated board, the LED style of each robot state, the claw's opening and force, IO,
// buttons, Modbus, force, sleep and the box test; and cycles with the claw and the force sensor polling that
// neither allocate, free nor wait.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "controller/executor/button.hpp"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "rig.hpp"

namespace file_peripheral_sim_test {
namespace {

using namespace controller_test;
using ::controller::status::RobotState;
namespace cmd = ::controller::cmd;
namespace ev = ::controller::event::ev;

class PeripheralSim : public ::testing::Test {
 protected:
  void SetUp() override { rig_.make_arm_ready(); }
  CmdState final_of(CmdStateReceiver& rx, int max = 3000) {
    EXPECT_TRUE(rig_.cycle_until([&] { return rx.cur_state().is_final(); }, max));
    return rx.cur_state();
  }
  CmdState run(cmd::cmd::Cmd c, int max = 3000) {
    auto rx = rig_.exec(std::move(c));
    return final_of(rx, max);
  }
  Rig rig_;
};

cmd::led::LedStyle style(orvik::led::LedMode mode, orvik::led::LedColor color, orvik::led::VoiceKind voice) {
  cmd::led::LedStyle s;
  s.has_led = true;
  s.led.mode = mode;
  s.led.colors.push_back(color);
  s.voice = voice;
  s.volume = orvik::led::MID;
  return s;
}

TEST_F(PeripheralSim, LedFanAndVoiceAreAnsweredByTheSimulatedBoard) {
  const cmd::led::LedData led{orvik::led::BREATH, orvik::led::SLOW, {orvik::led::CYAN}};
  EXPECT_EQ(run(cmd::LedCmd{cmd::led::SetLed{led}}), CmdState::success());
  EXPECT_EQ(rig_.st().current_led.mode, static_cast<std::uint32_t>(orvik::led::BREATH));
  EXPECT_EQ(run(cmd::LedCmd{cmd::led::SetFan{2}}), CmdState::success());
  EXPECT_EQ(run(cmd::LedCmd{cmd::led::SetVoice{7, 2}}), CmdState::success());
  EXPECT_EQ(rig_.st().current_voice, 7u);
  EXPECT_EQ(rig_.st().pending_volume, 4u);
}

TEST_F(PeripheralSim, EachRobotStateShowsItsStyle) {
  cmd::led::LedStyles styles;
  styles[static_cast<int>(RobotState::Idle)] =
      style(orvik::led::OPEN_LED, orvik::led::GREEN, orvik::led::BOOTING);
  styles[static_cast<int>(RobotState::Moving)] =
      style(orvik::led::WATER, orvik::led::BLUE, orvik::led::OFF);
  EXPECT_EQ(run(cmd::LedCmd{cmd::led::SetLedStyles{styles}}), CmdState::success());
  // Idle now; the style is applied once the state differs from the one last shown.
  rig_.cycles(3);
  EXPECT_EQ(rig_.st().robot_state, RobotState::Idle);
  EXPECT_EQ(rig_.ctl->executors().led.led_state, RobotState::Idle);
  EXPECT_EQ(rig_.st().current_led.mode, static_cast<std::uint32_t>(orvik::led::OPEN_LED));
  EXPECT_EQ(rig_.st().current_voice, static_cast<std::uint32_t>(orvik::led::BOOTING));

  auto m = Rig::move_j({0.4, 0, 0, 0, 0, 0});
  auto moving = rig_.exec(std::move(m.cmd));
  rig_.cycles(5);
  EXPECT_EQ(rig_.st().robot_state, RobotState::Moving);
  EXPECT_EQ(rig_.st().current_led.mode, static_cast<std::uint32_t>(orvik::led::WATER));
  EXPECT_EQ(final_of(moving), CmdState::success());
  rig_.cycles(3);
  EXPECT_EQ(rig_.st().current_led.mode, static_cast<std::uint32_t>(orvik::led::OPEN_LED));

  // Paused has no style: nothing is sent, the ring keeps the last pattern.
  rig_.exec(cmd::SystemCmd{cmd::system::PauseMove{}});
  rig_.cycles(3);
  EXPECT_EQ(rig_.st().robot_state, RobotState::Paused);
  EXPECT_EQ(rig_.ctl->executors().led.led_state, RobotState::Paused);
  EXPECT_EQ(rig_.st().current_led.mode, static_cast<std::uint32_t>(orvik::led::OPEN_LED));
}

TEST_F(PeripheralSim, ClawOpeningAndForceThroughTheSimulatedArm) {
  auto& st = rig_.st();
  EXPECT_EQ(run(cmd::ClawCmd{cmd::claw::SetGripper{30.0, 40.0}}), CmdState::faild(CmdError::Kind::ClawUninit));
  st.claw_inited = true;  // a CAN claw reports itself initialised through its frames
  EXPECT_EQ(run(cmd::ClawCmd{cmd::claw::SetGripper{30.0, 40.0}}), CmdState::success());
  EXPECT_EQ(st.claw_amplitude, 30.0);
  EXPECT_EQ(st.claw_force_sent, 40.0);
  EXPECT_EQ(run(cmd::ClawCmd{cmd::claw::WriteGripper{0, 55.0}}), CmdState::success());
  EXPECT_EQ(st.claw_amplitude, 55.0);
  // Powering off ends the claw's polling period: not initialised, opening 0, force 100.
  EXPECT_EQ(run(cmd::SystemCmd{cmd::system::PowerOff{}}), CmdState::success());
  EXPECT_FALSE(st.claw_inited);
  EXPECT_EQ(st.claw_amplitude_cmd, 0.0);
  EXPECT_EQ(st.claw_force_cmd, 100.0);
}

TEST_F(PeripheralSim, IoButtonsModbusForceSleepAndBoxTest) {
  auto& st = rig_.st();
  EXPECT_EQ(run(cmd::IoCmd{cmd::io::SetDo{0, 2, true}}), CmdState::success());
  EXPECT_TRUE(st.robot_do[2]);
  EXPECT_EQ(run(cmd::IoCmd{cmd::io::SetAo{1, 0, 1}}), CmdState::faild(CmdError::Kind::InvalidData));

  const cmd::button::ButtonIndex b{orvik::io::FLANGE, 1};
  EXPECT_EQ(run(cmd::ButtonCmd{cmd::button::Enable{b}}), CmdState::success());
  auto events = rig_.ctl->eventer().get_receiver();
  ::controller::executor::button::update_button(rig_.ctx(), 1, 1, true, 10);
  ::controller::executor::button::update_button(rig_.ctx(), 1, 1, false, 10);
  for (int i = 0; i < 130; ++i) {
    ::controller::executor::button::update_button(rig_.ctx(), 1, 1, false, 10);
    rig_.cycle();
  }
  bool clicked = false;
  for (const auto& e : events_so_far(rig_.ctl->eventer(), events)) {
    if (const auto* g = std::get_if<ev::Button>(&e)) clicked = g->button.pin == 1 && g->status.state == 3;
  }
  EXPECT_TRUE(clicked);

  // Nothing takes Modbus requests from the simulated flange: the queue holds eight, then refuses.
  for (int i = 0; i < 8; ++i) {
    auto [tx, rx] = modbus_common::reply_channel();
    EXPECT_EQ(run(cmd::ModbusCmd{cmd::modbus::Send{{1, {}, std::move(tx), 0, 0}}}), CmdState::success());
  }
  auto [tx, rx] = modbus_common::reply_channel();
  EXPECT_EQ(run(cmd::ModbusCmd{cmd::modbus::Send{{1, {}, std::move(tx), 0, 0}}}),
            CmdState::faild(CmdError::Kind::MemoryOverflow));

  // No flange firmware read on the simulated bus: no external sensor.
  EXPECT_EQ(run(cmd::ForceCmd{cmd::force::SetForceKind{11, 170}}), CmdState::faild(CmdError::Kind::NotSupport));
  EXPECT_EQ(run(cmd::ForceCmd{cmd::force::SetForceKind{1, 0}}), CmdState::success());
  rig_.cycles(2);

  const auto start = rig_.now_ms;
  EXPECT_EQ(run(cmd::CommonCmd{cmd::common::Sleep{std::chrono::milliseconds(300)}}), CmdState::success());
  EXPECT_GE(rig_.now_ms, start + 300);
  EXPECT_LE(rig_.now_ms, start + 320);

  // The simulated board answers a box test at once, with its result; the arm stays powered.
  EXPECT_EQ(run(cmd::TestCmd{cmd::test::Box{}}, 3), CmdState::success());
  EXPECT_EQ(st.test_value, std::optional<std::uint32_t>(::controller::net::simulation::kBoxTestAnswer));
  rig_.cycle();
  EXPECT_TRUE(st.arm_power);
}

// Cycles with the claw polled behind a Modbus flange, the force sensor read, buttons sampled and the LED style
// applied, a test stand-in for the tunnel answering between cycles: the cycle itself touches no heap and takes
// no lock.
TEST_F(PeripheralSim, PollingCyclesNeitherAllocateNorFreeNorWait) {
  auto& st = rig_.st();
  st.flange_firmware.version.assign("3.2.0");
  st.claw_inited = true;
  st.claw_amplitude_cmd = 20;
  cmd::led::LedStyles styles;
  styles[static_cast<int>(RobotState::Idle)] =
      style(orvik::led::OPEN_LED, orvik::led::GREEN, orvik::led::BOOTING);
  styles[static_cast<int>(RobotState::Paused)] =
      style(orvik::led::BLINK, orvik::led::RED, orvik::led::OFF);
  ASSERT_EQ(run(cmd::LedCmd{cmd::led::SetLedStyles{styles}}), CmdState::success());
  ASSERT_EQ(run(cmd::ForceCmd{cmd::force::SetForceKind{21, 170}}), CmdState::success());
  const cmd::button::ButtonIndex b{orvik::io::ROBOT, 0};
  ASSERT_EQ(run(cmd::ButtonCmd{cmd::button::Enable{b}}), CmdState::success());

  std::vector<modbus_common::Response> answers;
  answers.push_back(modbus_common::Response::from(std::vector<std::uint8_t>{3, 4, 0, 20, 0, 100}).value());
  answers.push_back(
      modbus_common::Response::from(std::vector<std::uint8_t>{3, 12, 0, 100, 0, 0, 0, 200, 0, 1, 0, 2, 0, 3}).value());
  auto& tunnel = *rig_.ctx().modbus.rx;
  std::size_t answered = 0;
  const auto serve = [&] {
    while (auto d = tunnel.take_data()) {
      const bool force = d->address == 170;
      if (d->rsp_ch.send(answers[force ? 1 : 0])) ++answered;
    }
  };
  for (int i = 0; i < 50; ++i) {  // warm-up
    serve();
    rig_.cycle();
  }
  std::size_t dirty = 0;
  for (int i = 0; i < 400; ++i) {
    serve();
    rig_.now_ms += rig_.step_ms;
    FakeClock::set_ms(rig_.now_ms);
    rig_.drain();
    rig_.sim.solve(rig_.ctx());
    if (i == 200) st.pause_until = std::numeric_limits<std::uint64_t>::max();  // another LED style
    ::controller::executor::button::update_button(rig_.ctx(), 0, 0, (i / 30) % 2 == 0, 10);
    keep_status_pace(*rig_.status);
    test_support::NoAllocScope alloc;
    test_support::NoWaitScope wait;
    rig_.ctl->tick();
    if (!alloc.clean() || wait.waits() != 0) ++dirty;
  }
  EXPECT_EQ(dirty, 0u);
  EXPECT_GT(answered, 20u);
  EXPECT_EQ(rig_.ctl->executors().led.led_state, RobotState::Paused);
  const auto& f = st.tcp_force.force;  // the sensor's 9.8 N and 19.6 N, turned into the base frame
  EXPECT_NEAR(std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z), std::sqrt(9.8 * 9.8 + 19.6 * 19.6), 1e-9);
}

}  // namespace
}  // namespace file_peripheral_sim_test
