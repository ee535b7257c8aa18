// The command path shared by every operation of the handle.
#include <boost/asio/use_awaitable.hpp>

#include "controller/cmd/cmd.hpp"
#include "controller/cmd/command_async.hpp"
#include "controller/cmd/state_async.hpp"
#include "controller/status/watcher_async.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"

namespace velmar::cmd {

namespace asio = boost::asio;
using controller::cmd::state::CmdState;
using controller::cmd::state::CmdStateReceiver;
namespace mc = controller::cmd::motion::mc;

template <class C>
bool Robot::is_recorded(const C& c) noexcept {
  if (std::holds_alternative<controller::cmd::CommonCmd>(c) || std::holds_alternative<controller::cmd::ClawCmd>(c)) {
    return true;
  }
  if (const auto* m = std::get_if<controller::cmd::MotionCmd>(&c)) {
    return std::holds_alternative<mc::Move>(*m) || std::holds_alternative<mc::SpeedJoint>(*m) ||
           std::holds_alternative<mc::SpeedLine>(*m) || std::holds_alternative<mc::WaitMoveBufLen>(*m) ||
           std::holds_alternative<mc::WaitMove>(*m);
  }
  return false;
}

namespace {

/// Records `c` as a line of the robot's task `task_id` (when of a recorded kind) and queues it, waiting while the
/// queue is full; the receiver of its state.
template <class C>
asio::awaitable<CmdStateReceiver> queued(const Robot& robot, C c) {
  const bool recorded = Robot::is_recorded(c);
  controller::cmd::command::Command command(std::move(c));
  CmdStateReceiver rx = command.get_state_receiver();
  // The line is handed over before the command is queued, so the task records know it before the controller
  // can act on the command.
  if (recorded) {
    if (tool::Tool* services = get_tool()) {
      services->task.add_task_line(robot.task_id, ::task::code::Line(command.get_state_receiver()));
    }
  }
  const controller::cmd::command::CmdChannel channel = robot.rc.cmd_channel;
  co_await controller::cmd::command::send(channel, std::move(command));
  co_return rx;
}

/// Waits until the controller has taken the command of `rx` (`wait_finish` false) or finished it (true), or the
/// cell has closed.
asio::awaitable<void> wait_state(CmdStateReceiver& rx, bool wait_finish) {
  for (;;) {
    const std::optional<CmdState> s = co_await controller::cmd::state::recv(rx);
    if (!s) break;  // the cell closed: its last state is what the caller reads
    if (s->tag() == CmdState::Tag::Init) continue;
    if (!wait_finish || s->is_final()) break;
  }
}

Result<void> finished_as(const CmdStateReceiver& rx) {
  const CmdState s = rx.cur_state();
  if (s.tag() != CmdState::Tag::Success) return std::unexpected(Error::cmd(s));
  return {};
}

}  // namespace

template <class C>
asio::awaitable<CmdStateReceiver> Robot::inner_exec_cmd(C c, bool wait_finish) const {
  CmdStateReceiver rx = co_await queued(*this, std::move(c));
  co_await wait_state(rx, wait_finish);
  co_return rx;
}

template <class C>
asio::awaitable<CmdStateReceiver> Robot::exec_cmd(C c, bool wait_finish) const {
  CmdStateReceiver rx = co_await inner_exec_cmd(std::move(c), wait_finish);
  controller::cmd::cmd::Cmd sleep = controller::cmd::CommonCmd{controller::cmd::common::Sleep{}};
  (void)co_await inner_exec_cmd(std::move(sleep), true);
  // The controller wrote the outcomes after sending its status, which the status thread may not have put into
  // the cell yet: the caller's next read of the snapshot shows what the command did (a setting in force).
  (void)co_await controller::status::wait_published(rc.status_watcher, rc.status_watcher.sent());
  co_return rx;
}

template <class C>
Async<void> Robot::exec_finished(C c) const {
  const CmdStateReceiver rx = co_await exec_cmd(std::move(c), true);
  co_return finished_as(rx);
}

template <class C>
asio::awaitable<std::vector<Result<void>>> Robot::exec_each_finished(std::vector<C> cs) const {
  std::vector<CmdStateReceiver> rxs;
  rxs.reserve(cs.size() + 1);
  for (C& c : cs) rxs.push_back(co_await queued(*this, std::move(c)));
  rxs.push_back(co_await queued(*this, C{controller::cmd::CommonCmd{controller::cmd::common::Sleep{}}}));
  for (CmdStateReceiver& rx : rxs) co_await wait_state(rx, true);
  (void)co_await controller::status::wait_published(rc.status_watcher, rc.status_watcher.sent());
  rxs.pop_back();
  std::vector<Result<void>> out;
  out.reserve(rxs.size());
  for (const CmdStateReceiver& rx : rxs) out.push_back(finished_as(rx));
  co_return out;
}

// The command path exists for the controller command only (see robot.hpp).
template bool Robot::is_recorded(const controller::cmd::cmd::Cmd&) noexcept;
template asio::awaitable<CmdStateReceiver> Robot::inner_exec_cmd(controller::cmd::cmd::Cmd, bool) const;
template asio::awaitable<CmdStateReceiver> Robot::exec_cmd(controller::cmd::cmd::Cmd, bool) const;
template Async<void> Robot::exec_finished(controller::cmd::cmd::Cmd) const;
template asio::awaitable<std::vector<Result<void>>> Robot::exec_each_finished(
    std::vector<controller::cmd::cmd::Cmd>) const;

}  // namespace velmar::cmd
