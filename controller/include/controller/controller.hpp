#pragma once
// The arm controller of one robot: its context, executors, monitor, command queue, tick and status producer.
// One controller thread drives it:
//   auto ctl = controller::controller::Controller::create(config, /*simu=*/true).value();
//   auto tick = ctl->get_tick_ch();                 // the bus or simulation thread ticks it every 10 ms
//   while (!will_exit::will_exit()) { if (ctl->wait()) ctl->tick(); }
// Other threads reach it only through copies of cmd_channel, its event publisher and its status watcher.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "controller/event/event.hpp"
#include "controller/executor/button.hpp"
#include "controller/executor/claw.hpp"
#include "controller/executor/force.hpp"
#include "controller/executor/led.hpp"
#include "controller/executor/motion.hpp"
#include "controller/executor/motor.hpp"
#include "controller/executor/ota.hpp"
#include "controller/executor/system.hpp"
#include "controller/status/watcher.hpp"
#include "util/tick.hpp"
#include "util/wake.hpp"

namespace controller::controller {

/// The executors' own states, in this order.
struct Executor {
  executor::force::ForceExecutor force;
  executor::claw::ClawExecutor claw;
  executor::motion::MotionExecutor motion;
  executor::led::LedExecutor led;
  executor::button::ButtonExecutor button;
  executor::motor::MotorExecutor motor;
  executor::system::SystemExecutor system;
  executor::ota::OtaExecutor ota;
};

/// Why a controller cannot be built.
struct ConfigError {
  std::string text;
};

class Controller {
 public:
  /// Controller clock (nanoseconds) for the timing logs.
  using Clock = std::uint64_t (*)() noexcept;

  /// Builds the controller for `config`: status record, status watcher, motion-library handles (model from the
  /// configured DH rows and link dynamics, generator, limits), event publisher, command queue and tick. A
  /// configuration beyond the status record's limits (more than kMaxJoints joints, more than kMaxIo entries in an
  /// IO list) is refused with a text naming the field. A motion library that cannot be created or initialised
  /// ends the process ("failed to init kdl"). Thread: start-up; allocates, starts "ch_status", "ch_event" and
  /// "status_db".
  /// `process_clock` (nanoseconds) is the process clock behind clock_ms and the monitor's deadlines; tests may
  /// give their own.
  static std::expected<std::unique_ptr<Controller>, ConfigError> create(orvik_rc_config::Config config, bool simu,
                                                                        Clock process_clock = nullptr);
  /// Warn "Controller is destroyed"; pending commands become Ignored.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  /// Plain controller thread: first runs the work that follows a cycle (retired senders, the motion work
  /// between cycles); then returns true when a cycle is due (the tick advanced) or the command queue is closed,
  /// else executes one queued command and returns false; sleeps while neither is ready. The tick always comes
  /// first.
  bool wait();
  /// As wait() without sleeping: nullopt when neither a cycle is due nor a command queued.
  std::optional<bool> try_wait();

  /// Executes one command (dispatch by family).
  void exec_cmd(cmd::command::Command c);

  /// One control cycle. Never allocates, frees or waits.
  void tick() noexcept;

  /// A new handle on the event publisher.
  event::Eventer eventer() const { return ctx_->eventer; }
  /// A new reader of the latest status snapshot.
  status::StatusWatcher get_status_watcher() const { return watcher_; }
  /// A new handle on the wake-up tick.
  util::tick::Tick get_tick_ch() const { return tick_; }

  common::context::Context& ctx() noexcept { return *ctx_; }
  common::monitor::Monitor& monitor() noexcept { return monitor_; }
  Executor& executors() noexcept { return executor_; }
  bool simu() const noexcept { return simu_; }

  /// The sending end of the command queue; copy it to send commands.
  cmd::command::CmdChannel cmd_channel;

 private:
  Controller(std::unique_ptr<common::context::Context> ctx, status::StatusProducer producer,
             status::StatusWatcher watcher, std::pair<cmd::command::CmdChannel, cmd::command::CmdReceiver> queue,
             std::shared_ptr<util::wake::Doorbell> bell, bool simu, Clock process_clock);
  void between_ticks();
  std::optional<bool> poll_sources();
  void exec_timed(cmd::command::Command c);
  void force_step() noexcept;
  void refuse(cmd::command::Command c) noexcept;
  /// Logs "<what><duration>" at Warn when the controller clock has advanced by at least `min_ns` since the
  /// checkpoint.
  void check_time(std::string_view what, std::uint64_t min_ns) noexcept;

  std::unique_ptr<common::context::Context> ctx_;
  status::StatusProducer producer_;
  status::StatusWatcher watcher_;
  cmd::command::CmdReceiver rx_;
  util::tick::Tick tick_;
  Executor executor_;
  common::monitor::Monitor monitor_;
  Clock clock_;
  Clock process_clock_;
  std::uint64_t checkpoint_ = 0;
  bool simu_ = false;
  bool after_tick_due_ = false;
  status::RobotState announced_state_ = status::RobotState::Disconnected;
  std::shared_ptr<util::wake::Doorbell> bell_;  ///< what wait() sleeps on (tick and queue both ring it)
};

}  // namespace controller::controller
