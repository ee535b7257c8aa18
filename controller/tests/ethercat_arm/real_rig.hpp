#pragma once
// The real-arm path on one thread: a controller (not simulated) in its drive loop, the 1 ms bus on the simulated
// master with the simulated communication board behind it, and one clock moved by hand for both the bus and the
// controller. Every millisecond ticks the bus; at a window end the controller's tick fires and the drive loop
// runs every wake that is ready (commands, then the cycle).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "controller/controller.hpp"
#include "controller/ethercat_arm/arm.hpp"
#include "controller/ethercat_arm/bus.hpp"
#include "controller/testing/sim_board.hpp"
#include "controller/testing/sim_master.hpp"
#include "fixture.hpp"
#include "test_support/temp_root.hpp"

namespace controller_test {

inline int g_rig_reboots = 0;
inline void rig_reboot() noexcept { ++g_rig_reboots; }

class RealRig {
 public:
  static constexpr std::uint64_t kMs = 1'000'000;

  RealRig() {
    FakeClock::set_ms(1000);
    board = std::make_unique<::controller::ethercat_arm::rtdm::SimBoard>(6);
    master.attach(board.get());
    master.set_operational(true);
    auto ctl = ::controller::controller::Controller::create(arm_config(), /*simu=*/false, &FakeClock::now).value();
    tick = ctl->get_tick_ch();
    status.emplace(ctl->get_status_watcher());
    cmd.emplace(ctl->cmd_channel);
    auto b = ::controller::ethercat_arm::bus::EtherCat::create(master, 0, clock.clock(), &rig_reboot);
    EXPECT_TRUE(b);
    bus.emplace(std::move(*b));
    auto ch = bus->take_channel();
    real = std::make_unique<::controller::ethercat_arm::EtherCat>(std::move(ctl), std::move(*ch));
  }

  ::controller::controller::Controller& ctl() { return real->ctl(); }
  ::controller::common::context::Context& ctx() { return real->ctl().ctx(); }
  ::controller::status::Status& st() { return real->ctl().ctx().st(); }

  /// Queues `c`; executed at the next wake.
  ::controller::cmd::state::CmdStateReceiver send(::controller::cmd::cmd::Cmd c) {
    ::controller::cmd::command::Command command(std::move(c));
    auto rx = command.get_state_receiver();
    cmd->send(std::move(command));
    return rx;
  }

  /// One millisecond: the bus ticks; at a window end the controller's tick fires and the drive loop serves
  /// every ready wake. True at a window end.
  bool ms() {
    clock.advance(kMs);
    FakeClock::ns.store(clock.now());
    auto r = bus->tick();
    EXPECT_TRUE(r);
    const bool end = r && *r;
    if (end) {
      keep_status_pace(*status);
      (void)tick.tick(clock.now());
    }
    while (real->try_step()) {
    }
    return end;
  }
  /// Runs until the next window end.
  void window() {
    for (int i = 0; i < 100; ++i) {
      if (ms()) return;
    }
    ADD_FAILURE() << "no window end";
  }
  void windows(int n) {
    for (int i = 0; i < n; ++i) window();
  }
  /// Windows until `done` holds (at most `max`); false when it never did.
  template <class F>
  bool until(F done, int max = 3000) {
    for (int i = 0; i < max; ++i) {
      if (done()) return true;
      window();
    }
    return done();
  }

  /// From creation to a started controller (board read, state Running, connected).
  bool start_up() {
    return until([&] {
      return st().connected &&
             std::holds_alternative<::controller::common::state::st::Running>(ctx().state) &&
             !st().comboard_firmware.version.empty();
    });
  }
  /// Arm power on through the command, until the arm is ready.
  bool power_on() {
    auto rx = send(::controller::cmd::SystemCmd{::controller::cmd::system::ArmPower{}});
    return until([&] { return rx.cur_state().is_final(); }) &&
           rx.cur_state() == ::controller::cmd::state::CmdState::success();
  }

  test_support::TempRoot root;
  ::controller::ethercat_arm::rtdm::ManualClock clock{1000 * kMs};
  ::controller::ethercat_arm::rtdm::SimMaster master;
  std::unique_ptr<::controller::ethercat_arm::rtdm::SimBoard> board;
  std::optional<::controller::ethercat_arm::bus::EtherCat> bus;
  std::unique_ptr<::controller::ethercat_arm::EtherCat> real;
  util::tick::Tick tick;
  std::optional<::controller::status::StatusWatcher> status;  // the controller's
  std::optional<::controller::cmd::command::CmdChannel> cmd;
};

}  // namespace controller_test
