#pragma once
// The real robot's back end: its controller driven by the EtherCAT bus, run by two threads.
//   auto threads = ::controller::ethercat_arm::start_real(std::move(ctl), master_api, &rtdm::run_reboot);   // "ecat", "executor-real"
//   threads->executor.detach(); threads->ecat.detach();
// "ecat" (realtime priority 99) ticks the master every millisecond and, at each 10 ms window end, the controller;
// "executor-real" (priority 96) runs the drive loop: it waits for the controller's tick or a command, decodes
// the input images the bus handed over (board words, CAN slots), generates the next output image on a tick,
// runs the controller's cycle and turns bus failures into an emergency stop. Both leave when the exit flag is
// raised. The master back end is the caller's: the run-time loaded master library (RtdmLibrary) on the robot,
// the simulated master (with a SimBoard attached) in tests.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "controller/controller.hpp"
#include "controller/ethercat_arm/board_link.hpp"
#include "controller/ethercat_arm/bus.hpp"
#include "controller/ethercat_arm/can_scheduler.hpp"
#include "controller/net/pdo.hpp"
#include "util/thread.hpp"
#include "util/will_exit.hpp"

namespace controller::ethercat_arm {

class EtherCat final : ::controller::ethercat_arm::board::BoardHooks {
 public:
  /// The back end of `ctl` on the controller's end of the bus. The controller starts disconnected; the CAN
  /// scheduler takes the context's Modbus queue.
  EtherCat(std::unique_ptr<controller::Controller> ctl, ::controller::ethercat_arm::bus::EtherCatChannel channel);

  /// One wake: waits for a tick or a command (a command is executed inside), then decodes the waiting input
  /// images and, on a tick, generates the output image and runs the cycle; then checks the bus. True for a tick.
  bool step();
  /// As step without waiting: nullopt when neither a tick nor a command was ready.
  std::optional<bool> try_step();
  /// Steps until `exiting` is raised (checked before every wait).
  void run(const std::atomic<bool>& exiting);
  /// The part of a wake that follows the controller's wait (`tick`: the wait returned for a tick): receive,
  /// generate and cycle on a tick, bus check. Never allocates, frees or waits.
  void wake(bool tick) noexcept;

  controller::Controller& ctl() noexcept { return *ctl_; }
  ::controller::ethercat_arm::can_exec::Can& can() noexcept { return *can_; }
  ::controller::ethercat_arm::board::EtherCat& link() noexcept { return link_; }
  const net::comboard::hardware::ethercat::pdo::FrameData& frame() const noexcept { return frame_; }
  std::uint64_t can_unstable_run() const noexcept { return can_unstable_run_; }

 private:
  void can_error(net::can::CanError error) noexcept override;
  void update_button(std::uint32_t device, std::uint32_t pin, bool pressed, std::uint64_t elapsed_ms) noexcept override;

  bool choose_upgrade() noexcept;
  void receive_images(bool upgrade) noexcept;
  void apply(const ::controller::ethercat_arm::bus::Image& image) noexcept;
  void generate(bool upgrade) noexcept;
  void check_bus() noexcept;

  std::unique_ptr<controller::Controller> ctl_;
  std::unique_ptr<::controller::ethercat_arm::can_exec::Can> can_;
  ::controller::ethercat_arm::bus::EtherCatChannel channel_;
  net::comboard::hardware::ethercat::pdo::FrameData frame_{};
  net::comboard::hardware::ethercat::pdo::FrameData decoded_{};
  ::controller::ethercat_arm::board::EtherCat link_{};
  ::controller::ethercat_arm::bus::Image out_{};
  std::uint64_t can_unstable_run_ = 0;
};

/// How the real-arm threads start.
struct RealOptions {
  /// Realtime priorities; 0 leaves the thread's scheduling unchanged (which needs no root).
  std::uint8_t executor_priority = 96;
  std::uint8_t ecat_priority = 99;
  unsigned master_index = 0;
  /// Attempts to set up the master (one second apart) before start-up gives up.
  std::size_t create_attempts = 3;
  /// Raised once to end both threads.
  const std::atomic<bool>* exiting = &will_exit::EXITING;
};

/// The running real robot.
struct RealThreads {
  util::thread::JoinHandle<void> ecat;      ///< "ecat"; owns the bus and the master
  util::thread::JoinHandle<void> executor;  ///< "executor-real"; owns the back end and drops it when leaving
};

/// Sets up the master on `api` (kept alive by the "ecat" thread; retried as RealOptions says), takes the bus's
/// channel, starts "ecat" with the bus and the controller's tick, wraps `ctl` in its back end and starts
/// "executor-real". `reboot` is the hard reset of the control box (rtdm::run_reboot on the robot). The master's
/// set-up error when it never succeeds. Allocates.
std::expected<RealThreads, ::controller::ethercat_arm::rtdm::MasterError> start_real(
    std::unique_ptr<controller::Controller> ctl, std::shared_ptr<::controller::ethercat_arm::rtdm::MasterApi> api,
    ::controller::ethercat_arm::rtdm::RebootFn reboot, RealOptions options = {});

}  // namespace controller::ethercat_arm
