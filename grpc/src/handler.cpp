/*
 * Holds the shared steps of the robot operations: finding the robot of a side, asking for its main
 * task, building the IO message and turning errors into gRPC statuses. An operation gets its robot
 * handle from a `GRpcServer`, runs a command and passes the awaitable to `acted`, which produces
 * the reply or the ABORTED status. Operations that read, change and write back settings first wait
 * on the gate of their side, which lives as long as the process.
 */
#include "handler.hpp"

#include <cstddef>

#include "controller/cmd/cmd.hpp"
#include "kvdb/db.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "task/commands.hpp"
#include "util/log.hpp"

namespace orvik_grpc {

namespace {

namespace asio = boost::asio;
using velmar::cmd::Robot;

// Appends one element per level, so the pin is the position counted from 0: levels {on, off} give
// pin 0 with value 1 and pin 1 with value 0.
template <class List>
void add_digital(google::protobuf::RepeatedPtrField<robotc::Dio>& out, const List& levels, std::int32_t mode) {
  out.Reserve(static_cast<int>(levels.size()));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    robotc::Dio* d = out.Add();
    d->set_pin(static_cast<std::int32_t>(i));
    d->set_value(levels[i] ? 1 : 0);
    d->set_mode(mode);
  }
}

template <class Values, class Modes>
void add_analog(google::protobuf::RepeatedPtrField<robotc::Aio>& out, const Values& raw, const Modes& modes) {
  out.Reserve(static_cast<int>(raw.size()));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    robotc::Aio* a = out.Add();
    a->set_pin(static_cast<std::int32_t>(i));
    // The mode list may be shorter than the value list, so its length is checked before each read.
    a->set_mode(i < modes.size() ? static_cast<std::int32_t>(modes[i]) : 0);
    // The cast reads the raw count as signed 16 bit: 65436 becomes -100 before it is scaled.
    a->set_value(velmar::cmd::analog_value(static_cast<std::int16_t>(raw[i])));
  }
}

}  // namespace

Status map_err(const velmar::Error& e) { return Status{kAborted, e.debug()}; }

Status invalid_argument(std::string_view field) { return Status{kInvalidArgument, std::string(field)}; }

Status fixed_status(int code, std::string_view message) { return Status{code, std::string(message)}; }

robotc::Io get_io(const controller::status::Status& s) {
  robotc::Io io;
  add_digital(*io.mutable_robot_di(), s.robot_di, 0);
  add_digital(*io.mutable_robot_do(), s.robot_do, 1);
  add_analog(*io.mutable_robot_ai(), s.robot_ai, s.robot_ai_mode);
  add_analog(*io.mutable_robot_ao(), s.robot_ao, s.robot_ao_mode);
  add_digital(*io.mutable_tcp_di(), s.flange_di, 0);
  add_digital(*io.mutable_tcp_do(), s.flange_do, 1);
  add_digital(*io.mutable_extra_di(), s.extra_di, 0);
  add_digital(*io.mutable_extra_do(), s.extra_do, 1);
  add_analog(*io.mutable_extra_ai(), s.extra_ai, s.extra_ai_mode);
  add_analog(*io.mutable_extra_ao(), s.extra_ao, s.extra_ao_mode);
  return io;
}

velmar::cmd::Async<void> sleep_for(const Robot& robot, std::chrono::milliseconds span) {
  controller::cmd::cmd::Cmd c = controller::cmd::CommonCmd{controller::cmd::common::Sleep{span}};
  return robot.exec_finished(std::move(c));
}

velmar::Result<bool> has_main_task(const Robot& robot) {
  // Finding no main task is a successful answer (false); only a failed lookup becomes an error.
  auto t = velmar::cmd::task::load_main_task(robot);
  if (!t) return std::unexpected(std::move(t.error()));
  return t->has_value();
}

velmar::Result<void> cancel_main_task(const Robot& robot) {
  // The nullopt stands in for a task id and selects the main task. Pause and resume below do the
  // same.
  auto r = velmar::cmd::task::cancel_task(robot, std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

velmar::Result<void> pause_main_task(const Robot& robot) { return velmar::cmd::task::pause_task(robot, std::nullopt); }

velmar::Result<void> resume_main_task(const Robot& robot) {
  return velmar::cmd::task::resume_task(robot, std::nullopt);
}

velmar::Result<velmar::tool::signal::Signal*> signal_table() {
  velmar::tool::Tool* t = velmar::get_tool();
  // Both the tool and its signal table can be absent, so both are checked. The pointer returned is
  // borrowed; the tool keeps ownership.
  if (t == nullptr || !t->signal) return std::unexpected(velmar::Error::custom("services not ready"));
  return t->signal.get();
}

GRpcServer GRpcServer::of_side(bool simu, Compute compute) {
  // One gate per robot, shared by every service of its side.
  static const std::shared_ptr<velmar::Semaphore> gates[2] = {
      [] {
        auto g = std::make_shared<velmar::Semaphore>();
        g->add_permits(1);
        return g;
      }(),
      [] {
        auto g = std::make_shared<velmar::Semaphore>();
        g->add_permits(1);
        return g;
      }()};
  // Index 0 is the gate of the real robot, index 1 that of the simulated one. The function-local
  // static is initialised once, so later calls share the same two gates, each with a single
  // permit.
  return GRpcServer{simu, gates[simu ? 1 : 0], std::move(compute)};
}

velmar::Result<velmar::cmd::Robot> GRpcServer::robot() const {
  // Looked up anew on each call, and a missing robot is returned as an error that the operation
  // has to check before using the handle.
  auto rc = velmar::get(simu);
  if (!rc) return std::unexpected(std::move(rc.error()));
  return Robot{**rc, 0};
}

Operation fixed(int code, std::string_view message) {
  // The text is copied into the closure because the operation outlives the caller's view. The
  // captures live in the closure, not in the coroutine frame, so the operation must stay alive
  // while its coroutine runs.
  return [code, text = std::string(message)](Call&) -> asio::awaitable<Outcome> {
    co_return Outcome::fail(Status{code, text});
  };
}

asio::awaitable<SettingsHold> hold_settings(const GRpcServer& srv) {
  // Copying the pointer into the frame keeps the gate alive during the wait. The hold is made only
  // after the permit was obtained, so a wait that ends by an exception gives none back.
  std::shared_ptr<velmar::Semaphore> gate = srv.settings_gate;
  if (gate) co_await gate->acquire();
  co_return SettingsHold(std::move(gate));
}

robotc::CmdId cmd_id_zero() { return robotc::CmdId{}; }

AsyncReply<robotc::CmdId> acted(velmar::cmd::Async<void> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(map_err(r.error()));
  co_return cmd_id_zero();
}

// Awaiting gives the motion's id, which is dropped here: the client sees 0 whichever motion was
// started.
AsyncReply<robotc::CmdId> acted(velmar::cmd::Async<std::uint32_t> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(map_err(r.error()));
  co_return cmd_id_zero();
}

}  // namespace orvik_grpc
