/*
 * Builds a controller from a configuration and runs its commands and control cycles. The owner
 * calls wait() or try_wait() in a loop; both first finish the leftovers of the last cycle, then
 * either run one queued command and report false, or report true, on which the owner calls tick().
 * A cycle checks pending commands, runs the executors, publishes the status and lastly hands out
 * command outcomes. Commands and cycles change the same Context without a lock here, so these
 * calls belong on one thread.
 */
#include "controller/controller.hpp"

#include <fmt/format.h>

#include <array>

#include "controller/executor/common_test.hpp"
#include "controller/executor/io.hpp"
#include "controller/executor/modbus.hpp"
#include "duration.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace controller::controller {

using cmd::command::Command;
using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;

namespace {

constexpr std::string_view kTarget = "controller::controller";
constexpr std::string_view kForceTarget = "controller::executor::force";
constexpr std::uint64_t kMs = 1'000'000;

// Replaces the real clock in simulation: two readings are equal, so an elapsed time is 0 and stays
// below the positive thresholds of the timing warnings.
std::uint64_t zero_clock() noexcept { return 0; }

static_assert(orvik_rc_config::kMaxJointNum <= status::kMaxJoints,
              "every configuration the loader accepts fits the status record");

/// The limits of the status record that a configuration must respect; the field that exceeds one, if any.
std::optional<std::string> beyond_limits(const orvik_rc_config::Cfg& c) {
  if (c.joint_num > status::kMaxJoints) {
    return fmt::format("joint_num {} exceeds the controller's limit of {} joints", c.joint_num, status::kMaxJoints);
  }
  const std::pair<const char*, std::uint64_t> io[] = {
      {"robot_di_num", c.robot_di_num},         {"robot_do_num", c.robot_do_num},
      {"robot_dio_num", c.robot_dio_num},       {"robot_ai_num", c.robot_ai_num},
      {"robot_ao_num", c.robot_ao_num},         {"robot_btn_num", c.robot_btn_num},
      {"robot_extra_di_num", c.robot_extra_di_num}, {"robot_extra_do_num", c.robot_extra_do_num},
      {"robot_extra_dio_num", c.robot_extra_dio_num}, {"robot_extra_ai_num", c.robot_extra_ai_num},
      {"robot_extra_ao_num", c.robot_extra_ao_num}, {"shoulder_btn_num", c.shoulder_btn_num},
      {"flange_di_num", c.flange_di_num},       {"flange_do_num", c.flange_do_num},
      {"flange_dio_num", c.flange_dio_num},     {"flange_btn_num", c.flange_btn_num},
  };
  for (const auto& [name, n] : io) {
    if (n > status::kMaxIo) return fmt::format("{} {} exceeds the controller's limit of {}", name, n, status::kMaxIo);
  }
  return std::nullopt;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// A configuration beyond the limits is returned as a ConfigError, while a kdl failure ends in a
// panic. The limits are checked first because the configuration is moved into the context further
// down and is read through ctx from then on.
std::expected<std::unique_ptr<Controller>, ConfigError> Controller::create(orvik_rc_config::Config config, bool simu,
                                                                           Clock process_clock) {
  if (auto why = beyond_limits(config.cfg)) return std::unexpected(ConfigError{std::move(*why)});
  if (process_clock == nullptr) process_clock = &time_clock::clock;

  auto kdl = common::kdl::Kdl::create();
  if (!kdl) util::panic(fmt::format("failed to init kdl: {}", kdl.error()));
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    util::log::info(kTarget, "kdl version: {}", common::kdl::Kdl::version());
  }
  auto ctx = std::make_unique<Context>(std::move(config), std::move(*kdl), event::Eventer::create());
  auto [producer, watcher] = status::new_status_channel();

  const auto& cfg = ctx->config.cfg;
  const std::int32_t type = common::kdl::model_type_of(ctx->arm_model);
  if (auto r = ctx->kdl.init_kdl(type, cfg.jnt_dh, cfg.jnt_dyn); !r) {
    util::panic(fmt::format("failed to init kdl: {}", r.error()));
  }
  if (auto r = ctx->kdl.init_kdl_tg(ctx->cycle_time); !r) util::panic(fmt::format("failed to init kdl: {}", r.error()));
  util::log::info(kTarget, "kdl joint_dof: {}", ctx->kdl.mc().joint_dof());
  if (auto r = ctx->kdl.set_limit(ctx->st().joint_limits.span(), ctx->st().cart_limit); !r) {
    util::panic(fmt::format("failed to init kdl: {}", r.error()));
  }
  // The initial tool and flange poses of the stored joint position.
  ctx->update_tcp();

  // One bell serves both sources of work: the command queue gets it here, and poll_sources() hands
  // it to the tick, so wait() can sleep on a single object.
  auto bell = std::make_shared<util::wake::Doorbell>();
  auto queue = cmd::command::new_cmd_channel(bell);
  return std::unique_ptr<Controller>(new Controller(std::move(ctx), std::move(producer), std::move(watcher),
                                                    std::move(queue), std::move(bell), simu, process_clock));
}

// Two clocks are kept. clock_ only measures durations for warnings and reads 0 in simulation;
// process_clock_ counts nanoseconds and gives the state its clock_ms in both modes.
Controller::Controller(std::unique_ptr<Context> ctx, status::StatusProducer producer, status::StatusWatcher watcher,
                       std::pair<cmd::command::CmdChannel, cmd::command::CmdReceiver> queue,
                       std::shared_ptr<util::wake::Doorbell> bell, bool simu, Clock process_clock)
    : cmd_channel(std::move(queue.first)),
      ctx_(std::move(ctx)),
      producer_(std::move(producer)),
      watcher_(std::move(watcher)),
      rx_(std::move(queue.second)),
      monitor_(process_clock),
      clock_(simu ? &zero_clock : &time_clock::clock),
      process_clock_(process_clock),
      simu_(simu),
      bell_(std::move(bell)) {}

Controller::~Controller() { util::log::warn(kTarget, "Controller is destroyed"); }

// Waiting.

void Controller::between_ticks() {
  monitor_.retire();
  executor_.ota.settle(*ctx_);
  // The flag is set at the end of tick(), so the motion follow-up runs once per cycle. If three
  // commands are served between two ticks, only the first of these gaps runs it.
  if (after_tick_due_) {
    after_tick_due_ = false;
    executor_.motion.after_tick(*ctx_, monitor_);
    monitor_.retire();
  }
  // The paths being judged, within the gap's budget: the tick always first, then the commands waiting once the gap
  // has judged its share.
  executor_.motion.judging.judge(executor_.motion, *ctx_, monitor_, {&tick_, &cmd_channel});
}

std::optional<bool> Controller::poll_sources() {
  // The tick first: a due cycle runs before any further queued command.
  if (tick_.poll(bell_)) return true;
  auto c = rx_.try_recv();
  if (c) {
    exec_timed(std::move(*c));
    return false;
  }
  // A closed queue gives the same answer as a due tick, so wait() returns to its caller instead of
  // going to sleep.
  if (c.error() == cmd::command::CmdReceiver::Empty::Closed) return true;
  return std::nullopt;
}

bool Controller::wait() {
  between_ticks();
  for (;;) {
    // The mark must be taken before polling: a ring that arrives after the poll found nothing then
    // differs from the mark, and the wait does not sleep through it.
    const std::uint32_t mark = bell_->mark();
    if (auto r = poll_sources()) return *r;
    bell_->wait(mark);
  }
}

// Does the work between cycles even when nothing is due, and then returns nullopt instead of
// sleeping.
std::optional<bool> Controller::try_wait() {
  between_ticks();
  return poll_sources();
}

void Controller::exec_timed(Command c) {
  checkpoint_ = clock_();
  // The controller clock reads 0 in simulation: no warning can follow, so the text is not needed.
  std::string text;
  if (!simu_) text = cmd::cmd::text(c.cmd());
  // The state's clock is otherwise set at the start of a tick; without this a command would work
  // with the time of the last cycle.
  ctx_->st().clock_ms = process_clock_() / kMs;
  exec_cmd(std::move(c));
  const std::uint64_t now = clock_();
  const std::uint64_t elapsed = now > checkpoint_ ? now - checkpoint_ : 0;
  if (elapsed >= 2 * kMs) {
    util::log::warn(kTarget, "time to exec cmd {}: {}", text, detail::duration_text(elapsed).view());
  }
}

// Dispatch.

void Controller::refuse(Command c) noexcept { c.set_state(CmdState::faild(CmdError::Kind::NotSupport)); }

void Controller::exec_cmd(Command c) {
  // The index is the position of the alternative in the command variant, so the cases must follow
  // the order of its declaration. Reordering the variant without this switch would send commands
  // to the wrong executor.
  switch (c.cmd().index()) {
    case 0: executor::common_exec::CommonExecutor::exec(std::move(c), *ctx_, monitor_); return;
    case 1: executor_.system.exec(std::move(c), *ctx_, monitor_); return;
    case 2: executor::test_exec::TestExecutor::exec(std::move(c), *ctx_, monitor_); return;
    case 3: executor_.button.exec(std::move(c), *ctx_, monitor_); return;
    case 4: executor_.led.exec(std::move(c), *ctx_, monitor_); return;
    case 5: executor::modbus::ModbusExecutor::exec(std::move(c), *ctx_, monitor_); return;
    case 6: executor::io::IoExecutor::exec(std::move(c), *ctx_, monitor_); return;
    case 7: executor_.motion.exec(std::move(c), *ctx_, monitor_); return;
    case 8: executor_.motor.exec(std::move(c), *ctx_, monitor_); return;
    case 9: executor_.force.exec(std::move(c), *ctx_, monitor_); return;
    case 10: executor_.claw.exec(std::move(c), *ctx_, monitor_); return;
    case 11:
      // The simulated arm's boards take an image (sim_arm/board_upgrade.cpp) but have no partitions.
      if (simu_ && std::holds_alternative<cmd::ota::SwitchPartition>(std::get<cmd::OtaCmd>(c.cmd()))) {
        refuse(std::move(c));
      } else {
        executor_.ota.exec(std::move(c), *ctx_, monitor_);
      }
      return;
    default: refuse(std::move(c)); return;
  }
}

// The cycle.

void Controller::check_time(std::string_view what, std::uint64_t min_ns) noexcept {
  // Measures from checkpoint_ without moving it, so a caller sets a new checkpoint before the next
  // stretch it wants timed. A clock that stepped back counts as 0 instead of wrapping to a huge
  // value.
  const std::uint64_t now = clock_();
  const std::uint64_t elapsed = now > checkpoint_ ? now - checkpoint_ : 0;
  if (elapsed >= min_ns) util::log::warn(kTarget, "{}{}", what, detail::duration_text(elapsed).view());
}

void Controller::force_step() noexcept {
  auto& st = ctx_->st();
  const std::uint32_t kind = executor_.force.kind;
  if (kind == executor::force::Disable) return;
  if (kind == executor::force::Weight1 || kind == executor::force::Torque6) {
    executor_.force.check_modbus(*ctx_);
    return;
  }
  // The measured joint state, padded with zero points up to the model's joint count.
  std::array<vqz_joint_point, status::kMaxJoints> points{};
  const std::size_t dof = ctx_->kdl.mc().joint_dof();
  // The larger count wins, capped by the array. With 6 configured joints and a model of 7, n is 7
  // and the last point stays zero, provided the array has room for it.
  const std::size_t n = std::min(std::max<std::size_t>(dof, ctx_->joint_count), points.size());
  for (std::size_t i = 0; i < ctx_->joint_count && i < n; ++i) {
    points[i] = vqz_joint_point{st.joint_actual_pos[i], st.joint_actual_vel[i], st.joint_actual_acc[i],
                                st.joint_actual_torque[i]};
  }
  const std::span<const vqz_joint_point> joints(points.data(), n);
  if (kind == executor::force::Instantaneous) {
    // On failure the error is logged and tcp_force keeps its previous value.
    if (auto w = ctx_->kdl.mc().get_tcp_force(joints)) {
      st.tcp_force = *w;
    } else {
      util::log::error(kForceTarget, "failed to get_tcp_force: {}", w.error());
    }
  } else if (kind == executor::force::Continuous) {
    if (auto w = ctx_->kdl.mc().get_tcp_force2(joints, 0.01)) {
      st.tcp_force = *w;
    } else {
      util::log::error(kForceTarget, "failed to get_tcp_force2: {}", w.error());
    }
  }
}

void Controller::tick() noexcept {
  Context& ctx = *ctx_;
  auto& st = ctx.st();
  // 1. The cycle's time.
  st.clock_ms = process_clock_() / kMs;

  // 2. Pending commands.
  checkpoint_ = clock_();
  // Outcomes found here are held back until deliver() at the end of the cycle, after the snapshot
  // has been sent.
  monitor_.check(ctx);
  check_time("time to ctl monitor: ", kMs);

  // 3. The robot state computed at the end of the previous cycle.
  checkpoint_ = clock_();
  // The state was computed and published by the previous cycle, so the event goes out when the
  // snapshot already shows it. Comparing with the last announced value sends one event per change.
  if (st.robot_state != announced_state_) {
    announced_state_ = st.robot_state;
    ctx.eventer.send(event::ev::RobotStateChange{st.robot_state});
  }

  // 4. Timed pause.
  if (st.clock_ms < st.pause_until) {
    if (!st.paused) ctx.pause_move_finish();
  } else if (st.paused) {
    ctx.resume_move_finish();
  }

  // 5-10. Executors.
  executor_.button.tick(ctx, monitor_);
  // led_state is updated only when the arm is ready, so a change that happens earlier is not lost:
  // the comparison still differs once the arm becomes ready.
  if (st.arm_ready() && st.robot_state != executor_.led.led_state) {
    executor_.led.led_state = st.robot_state;
    executor_.led.led_for_state(ctx, st.robot_state);
  }
  executor_.motion.tick(ctx, monitor_);
  executor_.motor.tick(ctx, monitor_);
  if (st.arm_ready()) force_step();
  executor_.claw.poll(ctx);

  // 11. Robot state; the snapshot is copied into the producer's slot in step 12.
  check_time("time to ctl tick: ", 4 * kMs);
  checkpoint_ = clock_();
  // Computed after the executors have run, so the published snapshot carries the state that
  // follows from this cycle's work.
  st.robot_state = st.calc_robot_state();
  check_time("time to clone status: ", kMs);

  // 12. Publication.
  checkpoint_ = clock_();
  producer_.send(st);
  check_time("time to send status: ", kMs);
  // Outcomes of the commands finished in step 2, now that the snapshot shows what their tests saw.
  monitor_.deliver();

  // Lets the next between_ticks() run the motion follow-up, which keeps that work outside the
  // timed cycle.
  after_tick_due_ = true;
}

}  // namespace controller::controller
