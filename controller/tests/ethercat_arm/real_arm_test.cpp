// The real-arm path end to end on the simulated master and board: start-up, identification, power, enabling,
// moving and powering off; the drive loop's handling of images and bus failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "controller/ethercat_arm/arm.hpp"
#include "controller/event/event.hpp"
#include "controller/net/can/payload.hpp"
#include "guards.hpp"
#include "real_rig.hpp"
#include "rig.hpp"
#include "sim_arm/board_upgrade.hpp"
#include "test_support/log_capture.hpp"

namespace file_real_arm_test {
namespace {

using namespace controller_test;
using ::controller::cmd::state::CmdError;
using ::controller::cmd::state::CmdState;
namespace st = ::controller::common::state::st;
namespace can = ::controller::net::can;
namespace sc = ::controller::cmd::system;
namespace mo = ::controller::cmd::motor::mo;

TEST(RealArm, StartsUpPowersOnEnablesMovesAndPowersOff) {
  RealRig rig;
  auto& s = rig.st();
  EXPECT_FALSE(s.connected);

  // Start-up: the bus comes up, 24 cycles of Init, the board's information, Running without arm power.
  ASSERT_TRUE(rig.start_up());
  EXPECT_EQ(s.comboard_firmware.version, "v2.0.1");
  EXPECT_EQ(s.comboard_firmware.sn, "SIMBOARD000001");
  EXPECT_FALSE(s.arm_initialised);
  EXPECT_EQ(s.robot_state, ::controller::status::RobotState::RobotOff);

  // Power: the joints answer, the scan finds the flange and the LED ring, every identity is read.
  ASSERT_TRUE(rig.power_on());
  EXPECT_TRUE(s.arm_initialised);
  EXPECT_TRUE(rig.board->arm_power);
  ASSERT_EQ(s.joints_firmware.size(), 6u);
  for (const auto& fw : s.joints_firmware) {
    EXPECT_EQ(fw.version, "1.2.0");
    EXPECT_EQ(fw.sn, "SIM0000000001");
    EXPECT_EQ(fw.partition, 0u);
  }
  EXPECT_EQ(s.flange_firmware.version, "3.0.2");
  EXPECT_EQ(s.led_firmware.version, "2.1.0");
  // The ring answered the idle frames of slot 6 already while the joints were awaited.
  EXPECT_THAT((std::vector<can::Address>(rig.real->can().devices.begin(), rig.real->can().devices.end())),
              ::testing::UnorderedElementsAre(can::Address::Flange, can::Address::Led));
  // The servo gains went out after start-up.
  ASSERT_TRUE(rig.until([&] { return !s.servo_send.has_value(); }));

  // Enable: drives on, then brakes off, as the joints report them.
  auto enable = rig.send(::controller::cmd::MotorCmd{mo::Enable{true}});
  ASSERT_TRUE(rig.until([&] { return enable.cur_state().is_final(); }));
  ASSERT_EQ(enable.cur_state(), CmdState::success());
  for (const auto& j : rig.board->joints) {
    EXPECT_TRUE(j.enabled);
    EXPECT_FALSE(j.braked);
  }

  // Move: the joints follow the commanded positions; the measured pose comes back from them.
  const std::vector<double> target{0.2, -0.1, 0.15, 0.05, -0.2, 0.1};
  auto move = Rig::move_j(target, 0.5);
  auto moving = rig.send(std::move(move.cmd));
  ASSERT_TRUE(rig.until([&] { return moving.cur_state().is_final(); }));
  ASSERT_EQ(moving.cur_state(), CmdState::success());
  ASSERT_TRUE(rig.until([&] { return !s.moving; }, 300));
  rig.windows(3);
  for (std::size_t i = 0; i < target.size(); ++i) {
    EXPECT_NEAR(s.joint_actual_pos[i], target[i], 1e-3) << i;
    EXPECT_EQ(rig.board->joints[i].position, can::joint::rotary_position_to_raw(s.joint_cmd_pos[i])) << i;
  }

  // Power off: the board is told, the arm supply goes off and the arm counts as uninitialised.
  auto off = rig.send(::controller::cmd::SystemCmd{sc::PowerOff{}});
  ASSERT_TRUE(rig.until([&] { return off.cur_state().is_final(); }));
  EXPECT_EQ(off.cur_state(), CmdState::success());
  EXPECT_GT(rig.board->power_requests, 0u);
  EXPECT_FALSE(rig.board->arm_power);
  EXPECT_FALSE(s.arm_power);
  EXPECT_FALSE(s.arm_initialised);
}

/// Every event published so far (the controller runs on this thread).
std::vector<::controller::event::Event> drain(RealRig& rig, ::controller::event::EventReceiver& rx) {
  return events_so_far(rig.ctl().eventer(), rx);
}
std::size_t count_text(const std::vector<::controller::event::Event>& events, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return ::controller::event::debug_text(e).view() == text;
  }));
}

class RealArmRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.start_up());
    ASSERT_TRUE(rig_.power_on());
  }
  RealRig rig_;
};

TEST_F(RealArmRunning, ABusFailureStopsTheArmOnceAndMotionIsRefused) {
  auto rx = rig_.ctl().eventer().get_receiver();
  auto& s = rig_.st();
  rig_.master.set_operational(false);
  rig_.windows(20);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.estop_reason, ::controller::status::EstopReason::CommError);
  EXPECT_FALSE(s.arm_power_wanted);
  // The supply last reported counts no more: the arm is off and uninitialised until the bus is back.
  EXPECT_FALSE(s.arm_power);
  EXPECT_FALSE(s.arm_initialised);
  EXPECT_EQ(s.robot_state, ::controller::status::RobotState::Disconnected);
  // Published too (the status thread forwards the snapshots; cycles at the pace of the real bus).
  auto watcher = rig_.ctl().get_status_watcher();
  const auto published_by = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (watcher.get_status()->robot_state != ::controller::status::RobotState::Disconnected &&
         std::chrono::steady_clock::now() < published_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig_.window();
  }
  EXPECT_EQ(watcher.get_status()->robot_state, ::controller::status::RobotState::Disconnected);
  auto events = drain(rig_, rx);
  EXPECT_EQ(count_text(events, "ErrDriver(EthercatFail)"), 1u);
  EXPECT_EQ(count_text(events, "Estop(CommError)"), 1u);

  // Power and motion are not accepted from a frozen status.
  auto power = rig_.send(::controller::cmd::SystemCmd{sc::ArmPower{}});
  auto move = Rig::move_j({0.1, 0, 0, 0, 0, 0});
  auto moving = rig_.send(std::move(move.cmd));
  rig_.windows(50);
  EXPECT_TRUE(moving.cur_state().is_faild());
  EXPECT_FALSE(power.cur_state() == CmdState::success());

  // Healthy again, then a new failure: reported again.
  rig_.master.set_operational(true);
  ASSERT_TRUE(rig_.until([&] { return s.connected; }));
  rig_.master.set_operational(false);
  rig_.windows(20);
  events = drain(rig_, rx);
  EXPECT_EQ(count_text(events, "ErrDriver(EthercatFail)"), 1u);
}

TEST_F(RealArmRunning, CanDisturbancesAreCountedAndPersistedWhenTheRunEnds) {
  auto& s = rig_.st();
  rig_.board->can_unstable_images = 8;
  rig_.windows(12);
  EXPECT_EQ(s.can_unstable_count, 8u);
  EXPECT_EQ(rig_.real->can_unstable_run(), 0u);
  // The board words of disturbed images still count: the arm stayed powered and ready.
  EXPECT_TRUE(s.arm_ready());
}

TEST_F(RealArmRunning, TheLoopAndTheCycleNeitherAllocateNorWaitWhileMoving) {
  auto enable = rig_.send(::controller::cmd::MotorCmd{mo::Enable{true}});
  ASSERT_TRUE(rig_.until([&] { return enable.cur_state().is_final(); }));
  auto move = Rig::move_j({0.3, 0.2, -0.2, 0.1, 0.3, -0.3}, 0.3);
  auto moving = rig_.send(std::move(move.cmd));
  rig_.windows(5);
  ASSERT_TRUE(rig_.st().moving);

  std::size_t allocations = 0, frees = 0, waits = 0, wakes = 0;
  for (int m = 0; m < 300; ++m) {
    keep_status_pace(*rig_.status);
    rig_.clock.advance(RealRig::kMs);
    FakeClock::ns.store(rig_.clock.now());
    bool end = false;
    {
      test_support::NoAllocScope guard;
      test_support::NoWaitScope wait_guard;
      auto r = rig_.bus->tick();
      end = r && *r;
      if (end) (void)rig_.tick.tick(rig_.clock.now());
      allocations += guard.allocations();
      frees += guard.frees();
      waits += wait_guard.waits();
    }
    // The controller's wait: the work between cycles (which may plan and free) and queued commands.
    while (auto r = rig_.ctl().try_wait()) {
      test_support::NoAllocScope guard;
      test_support::NoWaitScope wait_guard;
      rig_.real->wake(*r);
      allocations += guard.allocations();
      frees += guard.frees();
      waits += wait_guard.waits();
      ++wakes;
    }
  }
  EXPECT_GE(wakes, 29u);
  EXPECT_TRUE(rig_.st().moving || moving.cur_state().is_final());
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_EQ(waits, 0u);
}

// ---- firmware upgrade ----

::controller::cmd::cmd::Cmd upgrade(std::uint32_t device, std::size_t bytes, bool voice = false,
                                   std::uint32_t value = 0) {
  auto data = std::make_shared<std::vector<std::uint8_t>>(bytes);
  for (std::size_t i = 0; i < bytes; ++i) (*data)[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ::controller::status::ota::Partition p;
  p.kind = voice ? ::controller::status::ota::Partition::Kind::Voice
                 : ::controller::status::ota::Partition::Kind::Firmware;
  p.value = value;
  return ::controller::cmd::OtaCmd{::controller::cmd::ota::Start{device, p, std::move(data)}};
}

TEST_F(RealArmRunning, AFirmwareImageIsStreamedVerifiedFlashedAndTheDeviceRebooted) {
  auto& s = rig_.st();
  auto ota = rig_.send(upgrade(8, 200));
  // Preparing for 20 wakes, then one chunk per tick: 96, 96 and 8 bytes.
  ASSERT_TRUE(rig_.until([&] { return s.update_step == 2; }));
  std::vector<unsigned> progress;
  while (s.update_step == 2) {
    progress.push_back(s.update_progress);
    rig_.window();
  }
  EXPECT_EQ(progress, (std::vector<unsigned>{48, 96}));
  EXPECT_EQ(s.update_step, 3u);
  EXPECT_EQ(s.robot_state, ::controller::status::RobotState::Updating);
  ASSERT_TRUE(rig_.until([&] { return s.update_step != 3; }));
  EXPECT_EQ(rig_.board->chunks, 3u);
  EXPECT_EQ(rig_.board->image_length, 200u);
  EXPECT_EQ(rig_.board->flash_progress, 100u);
  // The reboot wait: 600 ticks, the supply off for the last 300, then the arm counts as powered off.
  EXPECT_EQ(s.update_step, 11u);
  EXPECT_FALSE(ota.cur_state().is_final());
  ASSERT_TRUE(rig_.until([&] { return ota.cur_state().is_final(); }, 700));
  EXPECT_EQ(ota.cur_state(), CmdState::success());
  EXPECT_EQ(s.update_step, 4u);
  EXPECT_FALSE(s.arm_power);
  EXPECT_FALSE(rig_.ctl().executors().ota.data);
}

TEST_F(RealArmRunning, AVoiceUploadEndsWithTheFlashing) {
  auto ota = rig_.send(upgrade(10, 96, true, 5));
  ASSERT_TRUE(rig_.until([&] { return ota.cur_state().is_final(); }));
  EXPECT_EQ(ota.cur_state(), CmdState::success());
  EXPECT_EQ(rig_.st().update_step, 4u);
  EXPECT_TRUE(rig_.st().arm_power);
  EXPECT_EQ(rig_.board->chunks, 2u);  // a full chunk, then the empty last one
}

TEST_F(RealArmRunning, AnEchoMismatchFailsTheUpgradeAndItsCommand) {
  auto rx = rig_.ctl().eventer().get_receiver();
  rig_.board->corrupt_chunk = 1;
  auto ota = rig_.send(upgrade(3, 500));
  ASSERT_TRUE(rig_.until([&] { return ota.cur_state().is_final(); }));
  EXPECT_EQ(ota.cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(rig_.st().update_step, 5u);
  EXPECT_EQ(count_text(drain(rig_, rx), "ErrOtaFailed"), 1u);
  EXPECT_FALSE(rig_.ctl().executors().ota.data);
  // A failed upgrade allows the next one.
  rig_.board->corrupt_chunk = -1;
  auto again = rig_.send(upgrade(3, 100));
  rig_.windows(2);
  EXPECT_EQ(again.cur_state(), CmdState::running());
}

TEST_F(RealArmRunning, FlashingThatNeverEndsTimesOut) {
  auto rx = rig_.ctl().eventer().get_receiver();
  rig_.board->flash_step = 0;
  rig_.ctl().executors().ota.flash_timeout_ms = 500;
  auto ota = rig_.send(upgrade(8, 100));
  ASSERT_TRUE(rig_.until([&] { return rig_.st().update_step == 3; }));
  ASSERT_TRUE(rig_.until([&] { return ota.cur_state().is_final(); }, 70));
  EXPECT_EQ(ota.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
  EXPECT_EQ(rig_.st().update_step, 5u);
  EXPECT_EQ(count_text(drain(rig_, rx), "ErrOtaFailed"), 1u);
}

TEST_F(RealArmRunning, UpgradesOutsideTheirLimitsAreRefused) {
  auto rx = rig_.ctl().eventer().get_receiver();
  struct Case {
    std::uint32_t device;
    std::size_t bytes;
    bool voice;
    std::uint32_t value;
    CmdError::Kind kind;
  };
  const Case cases[] = {
      {0, 100, false, 0, CmdError::Kind::InvalidData},        {8, 0, false, 0, CmdError::Kind::InvalidData},
      {8, 1u << 19, false, 0, CmdError::Kind::InvalidData},   {10, 100, true, 32, CmdError::Kind::InvalidData},
      {10, 100, true, 31, CmdError::Kind::Otaing},  // accepted first below, so the repeat is refused
  };
  auto running = rig_.send(upgrade(10, 100, true, 31));
  rig_.window();
  ASSERT_EQ(running.cur_state(), CmdState::running());
  for (const auto& c : cases) {
    auto r = rig_.send(upgrade(c.device, c.bytes, c.voice, c.value));
    rig_.window();
    EXPECT_EQ(r.cur_state(), CmdState::faild(c.kind)) << c.device << " " << c.bytes << " " << c.value;
  }
  EXPECT_EQ(count_text(drain(rig_, rx), "ErrOtaFailed"), std::size(cases));
  EXPECT_EQ(rig_.st().ota_partition.value, 31u);
}

TEST_F(RealArmRunning, AnUpgradeNeedsDisabledJoints) {
  auto enable = rig_.send(::controller::cmd::MotorCmd{mo::Enable{true}});
  ASSERT_TRUE(rig_.until([&] { return enable.cur_state().is_final(); }));
  auto r = rig_.send(upgrade(1, 100));
  rig_.window();
  EXPECT_EQ(r.cur_state(), CmdState::faild(CmdError::Kind::ArmEnable));
}

int g_threaded_reboots = 0;
void threaded_reboot() noexcept { ++g_threaded_reboots; }

// The real-arm path as the daemon starts it: "ecat" and "executor-real" on the process clock, the simulated
// master and board as the back end. Realtime priorities are left alone (tests run without root), so on a loaded
// machine the controller may miss a window now and then, which the bus reports as a failure; the start-up goes on
// regardless, and powering on is left to the single-thread tests above.
TEST(RealArmThreads, StartUpThroughTheThreadsAndLeave) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  auto master = std::make_shared<::controller::ethercat_arm::rtdm::SimMaster>();
  auto board = std::make_unique<::controller::ethercat_arm::rtdm::SimBoard>(6);
  master->attach(board.get());
  master->set_operational(true);
  auto ctl = ::controller::controller::Controller::create(arm_config(), /*simu=*/false).value();
  auto watcher = ctl->get_status_watcher();
  std::atomic<bool> exiting{false};
  ::controller::ethercat_arm::RealOptions options;
  options.executor_priority = 0;
  options.ecat_priority = 0;
  options.exiting = &exiting;
  auto threads = ::controller::ethercat_arm::start_real(std::move(ctl), master, &threaded_reboot, options);
  ASSERT_TRUE(threads);

  bool started = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!started && std::chrono::steady_clock::now() < deadline) {
    const auto s = watcher.get_status();
    started = s->connected && s->comboard_firmware.version == "v2.0.1";
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started);

  exiting = true;
  threads->executor.join();
  threads->ecat.join();
  // The board's counters belong to "ecat" until it has ended.
  EXPECT_GT(board->images, 25u);
  EXPECT_TRUE(master->record().released);
  EXPECT_EQ(g_threaded_reboots, 0);
}

TEST(SimulatedArmUpgrade, BoardsTakeTheImageAsTheRealOnesDo) {
  Rig rig;
  auto& s = rig.st();
  // The unpowered arm refuses, as the real one does.
  auto refused = rig.exec(upgrade(8, 1000));
  EXPECT_EQ(refused.cur_state(), CmdState::faild(CmdError::Kind::PowerOff));
  s.arm_power_wanted = true;
  rig.cycle();  // the simulated supply switches on; joints stay disabled and braked
  auto r = rig.exec(upgrade(8, 1000));
  ASSERT_EQ(s.update_step, 1u);
  std::vector<std::uint32_t> steps{1};
  for (int i = 0; i < 2000 && s.update_step != 4 && s.update_step != 5; ++i) {
    ::controller::net::simulation::board_upgrade(rig.ctx(), 1000);
    if (s.update_step != steps.back()) steps.push_back(s.update_step);
    rig.cycle();
  }
  // Preparing, sending, writing, the reboot, finished; the reboot leaves the arm unpowered.
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{1, 2, 3, 11, 4}));
  EXPECT_EQ(r.cur_state(), CmdState::success());
  EXPECT_FALSE(s.arm_power);
  // The simulated boards have no partitions to switch.
  auto sw = rig.exec(::controller::cmd::OtaCmd{::controller::cmd::ota::SwitchPartition{8, 1}});
  EXPECT_EQ(sw.cur_state(), CmdState::faild(CmdError::Kind::NotSupport));
}

}  // namespace
}  // namespace file_real_arm_test
