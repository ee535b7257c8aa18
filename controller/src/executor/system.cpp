#include "controller/executor/system.hpp"

#include <limits>

namespace controller::executor::system {

using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;
using status::EstopReason;

namespace sc = cmd::system;

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

void SystemExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* sys = std::get_if<cmd::SystemCmd>(&c.cmd());
  if (sys == nullptr) return;
  c.set_state(CmdState::running());
  auto& st = ctx.st();
  std::visit(
      Overload{
          [&](const sc::Estop&) {
            ctx.estop(EstopReason::Manual);
            monitor.push(c.take_sender(), [](Context& x, bool) { return !x.st().arm_power; }, kEstopTimeout);
          },
          [&](const sc::ArmPower&) {
            if (ctx.enable_arm_power()) {
              c.set_state(CmdState::faild(CmdError::Kind::HardEstop));
              return;
            }
            monitor.push(c.take_sender(), [](Context& x, bool) { return x.st().arm_ready(); }, kArmPowerTimeout);
          },
          [&](const sc::PowerOff&) {
            ctx.disable_arm_power(false);
            st.power_off_requested_at = st.clock_ms;
            // The request stands for the whole wait; then it ends, and the command reports whether the arm
            // power really went off.
            monitor.push(
                c.take_sender(),
                [](Context& x, bool expired) {
                  if (!expired) return false;
                  x.st().power_off_requested_at = 0;
                  return !x.st().arm_power;
                },
                kPowerOffWait);
          },
          [&](const sc::PauseMove&) {
            st.pause_until = std::numeric_limits<std::uint64_t>::max();
            monitor.push(c.take_sender(), [](Context& x, bool) { return x.st().is_paused(); }, kPauseTimeout);
          },
          [&](const sc::ResumeMove&) {
            st.pause_until = 0;
            monitor.push(
                c.take_sender(), [](Context& x, bool) { return x.st().pause_until < x.st().clock_ms; }, kPauseTimeout);
          },
          [&](const sc::InitRobot& r) {
            auto& ri = st.robot_info;
            ri.name.assign(r.info.name);
            ri.mac.assign(r.info.mac);
            ri.box_model = r.info.box_model;
            ri.box_sn.assign(r.info.box_sn);
            ri.arm_model = r.info.arm_model;
            ri.arm_sn.assign(r.info.arm_sn);
            monitor.push_success(c.take_sender(), kInitRobotDelay);
          }},
      *sys);
}

}  // namespace controller::executor::system
