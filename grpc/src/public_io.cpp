// The control box's, the flange's and the extra board's IO of robotc.RobotController. Setters answer CmdId 0
// whatever their command gave (a refusal is logged at Warn); getters read the newest snapshot, 0 where a list
// has no entry for the pin.
#include "log_targets.hpp"
#include "public_state_ops.hpp"
#include "util/log.hpp"

namespace orvik_grpc {

namespace {

using Snapshot = controller::status::Status;
using orvik::io::IoDevice;

/// Runs a setter's robot call on its pin; a refused pin and a failed call are logged and otherwise dropped.
AsyncReply<robotc::CmdId> io_set(GRpcServer srv, std::string_view method, std::int32_t pin,
                                 std::function<velmar::cmd::Async<void>(const velmar::cmd::Robot&, std::uint16_t)> call) {
  // The pin is checked before the robot is looked up, so a bad pin is logged as such even when no
  // robot can be had. From here on the checked 16-bit value is used, not the request's 32-bit one.
  const auto p = velmar::cmd::Robot::io_pin(method, pin);
  if (!p) {
    util::log::warn(kRcsTarget, "{}: {}", method, p.error().debug());
    co_return cmd_id_zero();
  }
  auto robot = srv.robot();
  if (!robot) {
    util::log::warn(kRcsTarget, "{}: {}", method, robot.error().debug());
    co_return cmd_id_zero();
  }
  // The reply waits for the command's result, though only the log shows a failure. `method` is a
  // view that is read after the suspension, so callers must pass text that outlives the call, as
  // the string literals below do; `call` is held by value and keeps its captures alive.
  if (auto r = co_await call(*robot, *p); !r) util::log::warn(kRcsTarget, "{}: {}", method, r.error().debug());
  co_return cmd_id_zero();
}

/// The entry of `list` at `pin`, or 0 for a pin outside it.
template <class List>
std::int64_t at(const List& list, std::int32_t pin) {
  // With a list of 16 entries, pin 15 reads the last one, while 16 and -1 both give 0. A caller
  // cannot tell such a 0 from a stored 0.
  if (pin < 0 || static_cast<std::size_t>(pin) >= list.size()) return 0;
  // Widened to 64 bits so that lists of different integer types share one return type; each caller
  // narrows it to its message field.
  return static_cast<std::int64_t>(list[static_cast<std::size_t>(pin)]);
}

/// A constant empty list: the mode of a digital input without a mode list.
struct NoList {
  // Size 0 makes at() return before it indexes, so the operator below is there only to let the
  // template compile.
  std::size_t size() const { return 0; }
  int operator[](std::size_t) const { return 0; }
};

// `values` is a pointer to a snapshot member, while `modes` is a callable that takes the snapshot,
// so a getter can supply a list the snapshot does not have. Unlike io_set, a failed robot lookup
// reaches the client as a status.
template <class Values, class Modes>
AsyncReply<robotc::Dio> dio_get(GRpcServer srv, std::int32_t pin, Values Snapshot::*values, Modes modes) {
  robotc::Dio out;
  out.set_pin(pin);
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // One snapshot serves both reads, so value and mode belong to the same moment.
  const auto s = robot->get_status();
  out.set_value(static_cast<std::int32_t>(at((*s).*values, pin)));
  // `modes` may return its list by value; the temporary lives until the end of this statement,
  // which is long enough for at() to read it.
  out.set_mode(static_cast<std::int32_t>(at(modes(*s), pin)));
  co_return out;
}

// Both lists are snapshot members here, so plain member pointers are enough and no callable is
// needed.
template <class Values, class Modes>
AsyncReply<robotc::Aio> aio_get(GRpcServer srv, std::int32_t pin, Values Snapshot::*values, Modes Snapshot::*modes) {
  robotc::Aio out;
  out.set_pin(pin);
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  const auto s = robot->get_status();
  // The list entry is a raw 16-bit reading that analog_value converts for the message. A pin
  // outside the list is converted as raw 0.
  out.set_value(velmar::cmd::analog_value(static_cast<std::int16_t>(at((*s).*values, pin))));
  out.set_mode(static_cast<std::int32_t>(at((*s).*modes, pin)));
  co_return out;
}

// Any nonzero value switches the output on, so 1, 5 and -1 are the same. The lambda captures
// copies because io_set keeps it after this function has returned.
AsyncReply<robotc::CmdId> do_set(const GRpcServer& srv, std::string_view method, IoDevice device, robotc::Dio req) {
  const bool value = req.value() != 0;
  return io_set(srv, method, req.pin(), [=](const velmar::cmd::Robot& r, std::uint16_t pin) { return r.set_do(device, pin, value); });
}

// The value is converted to its raw 16-bit form up front, so the callback carries only an integer;
// the request's mode is not read.
AsyncReply<robotc::CmdId> ao_set(const GRpcServer& srv, std::string_view method, IoDevice device, robotc::Aio req) {
  const std::int16_t raw = velmar::cmd::analog_raw(req.value());
  return io_set(srv, method, req.pin(), [=](const velmar::cmd::Robot& r, std::uint16_t pin) { return r.set_ao(device, pin, raw); });
}

// `input` chooses between the input and the output mode command; the request's value is not read.
AsyncReply<robotc::CmdId> mode_set(const GRpcServer& srv, std::string_view method, IoDevice device, bool input,
                                   robotc::Aio req) {
  // The mode is folded to 0 or 1 before it is sent: 0 stays 0, while 2 or -1 becomes 1.
  const std::uint32_t mode = req.mode() != 0 ? 1 : 0;
  return io_set(srv, method, req.pin(), [=](const velmar::cmd::Robot& r, std::uint16_t pin) {
    return input ? r.set_ai_mode(device, pin, mode) : r.set_ao_mode(device, pin, mode);
  });
}

// Passed to dio_get where no mode is reported; the reply's mode is then 0 for every pin.
const auto no_modes = [](const Snapshot&) { return NoList{}; };

}  // namespace

AsyncReply<robotc::CmdId> set_dio(GRpcServer srv, robotc::Dio req) { return do_set(srv, "SetDIO", orvik::io::ROBOT, req); }
AsyncReply<robotc::CmdId> set_tcp_dio(GRpcServer srv, robotc::Dio req) {
  return do_set(srv, "SetTcpDIO", orvik::io::FLANGE, req);
}
AsyncReply<robotc::CmdId> set_extra_dio(GRpcServer srv, robotc::Dio req) {
  return do_set(srv, "SetExtraDIO", orvik::io::EXTRA, req);
}

// Reads the input list, so it does not echo what set_dio wrote. The mode in this reply is a
// constant 0; get_dio_mode is the call that fills it.
AsyncReply<robotc::Dio> get_dio(GRpcServer srv, robotc::IoPin req) {
  return dio_get(srv, req.pin(), &Snapshot::robot_di, no_modes);
}
AsyncReply<robotc::Dio> get_tcp_dio(GRpcServer srv, robotc::IoPin req) {
  return dio_get(srv, req.pin(), &Snapshot::flange_di, no_modes);
}
AsyncReply<robotc::Dio> get_extra_dio(GRpcServer srv, robotc::IoPin req) {
  return dio_get(srv, req.pin(), &Snapshot::extra_di, no_modes);
}

// Calls io_set directly, as mode_set takes an Aio and knows only the analog commands. The mode is
// folded to 0 or 1 in the same way, and the request's value is ignored.
AsyncReply<robotc::CmdId> set_dio_mode(GRpcServer srv, robotc::Dio req) {
  const std::uint32_t mode = req.mode() != 0 ? 1 : 0;
  return io_set(srv, "SetDioMode", req.pin(),
                [=](const velmar::cmd::Robot& r, std::uint16_t pin) { return r.set_dio_mode(orvik::io::ROBOT, pin, mode); });
}

// Answers the input value as get_dio does, but takes the mode from robot_dio_dir. The lambda
// returns a copy of that list.
AsyncReply<robotc::Dio> get_dio_mode(GRpcServer srv, robotc::IoPin req) {
  return dio_get(srv, req.pin(), &Snapshot::robot_di, [](const Snapshot& s) { return s.robot_dio_dir; });
}

AsyncReply<robotc::CmdId> set_aio(GRpcServer srv, robotc::Aio req) { return ao_set(srv, "SetAIO", orvik::io::ROBOT, req); }
AsyncReply<robotc::CmdId> set_extra_aio(GRpcServer srv, robotc::Aio req) {
  return ao_set(srv, "SetExtraAIO", orvik::io::EXTRA, req);
}
AsyncReply<robotc::Aio> get_aio(GRpcServer srv, robotc::IoPin req) {
  return aio_get(srv, req.pin(), &Snapshot::robot_ai, &Snapshot::robot_ai_mode);
}
AsyncReply<robotc::Aio> get_extra_aio(GRpcServer srv, robotc::IoPin req) {
  return aio_get(srv, req.pin(), &Snapshot::extra_ai, &Snapshot::extra_ai_mode);
}
// The `true` selects the input mode command; the two output setters below pass `false`.
AsyncReply<robotc::CmdId> set_a_in_mode(GRpcServer srv, robotc::Aio req) {
  return mode_set(srv, "SetAInMode", orvik::io::ROBOT, true, req);
}
AsyncReply<robotc::CmdId> set_extra_a_in_mode(GRpcServer srv, robotc::Aio req) {
  return mode_set(srv, "SetExtraAInMode", orvik::io::EXTRA, true, req);
}
AsyncReply<robotc::CmdId> set_a_out_mode(GRpcServer srv, robotc::Aio req) {
  return mode_set(srv, "SetAOutMode", orvik::io::ROBOT, false, req);
}
AsyncReply<robotc::CmdId> set_extra_a_out_mode(GRpcServer srv, robotc::Aio req) {
  return mode_set(srv, "SetExtraAOutMode", orvik::io::EXTRA, false, req);
}
// Fills the value as well as the mode, both from the output lists, so this is also the way to read
// an analog output back; get_aio reads the inputs.
AsyncReply<robotc::Aio> get_a_out_mode(GRpcServer srv, robotc::IoPin req) {
  return aio_get(srv, req.pin(), &Snapshot::robot_ao, &Snapshot::robot_ao_mode);
}
AsyncReply<robotc::Aio> get_extra_a_out_mode(GRpcServer srv, robotc::IoPin req) {
  return aio_get(srv, req.pin(), &Snapshot::extra_ao, &Snapshot::extra_ao_mode);
}

}  // namespace orvik_grpc
