// The motor area: the joints' servo parameters (stored for start-up, then applied), the extended servo
// parameters, the zero search and the zero positions, each a motor command; the servo parameters in use read
// from the latest snapshot.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/motor.pb.h"
#include "rc/cmd/robot.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::empty_of;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using namespace orvik::motor;

// Copies a protobuf repeated field into a vector of the same length and order. T has to be named
// by the caller, since only R can be deduced; vec<bool> gives the packed std::vector<bool> that
// the selections use. The source is const, so the request keeps its own elements.
template <class T, class R>
std::vector<T> vec(const R& repeated) {
  return std::vector<T>(repeated.begin(), repeated.end());
}

/// Refuses lists longer than any arm has joints (the controller would drop the rest): nothing stored or sent.
std::optional<rpc::ErrorObject> joints_fault(std::string_view op, int n) {
  // A protobuf size is never negative, so the cast keeps its value. A list of exactly kMaxJoints
  // entries still passes.
  if (static_cast<std::size_t>(n) <= controller::status::kMaxJoints) return std::nullopt;
  // The operation name leads the text, so 40 entries for set_zero read "set_zero: 40 joint
  // entries, at most", followed by the limit.
  return common::map_err(velmar::Error::custom(std::string(op) + ": " + std::to_string(n) + " joint entries, at most " +
                                               std::to_string(controller::status::kMaxJoints)));
}

}  // namespace

// Each handler holds its own copy of cfg, because it runs long after this function has returned.
// The setters with joint lists share one order: take the request, check the list lengths, and only
// then get the robot and await the command.
rpc::Methods motor_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<ServoParams, Empty>(m, "set_servo_params", [cfg](std::optional<ServoParams> r) -> Reply<Empty> {
    const ServoParams req = or_default(std::move(r));
    if (auto e = joints_fault("set_servo_params", req.params_size())) co_return std::unexpected(std::move(*e));
    // A named local lives in the coroutine frame, so the robot stays valid until the awaited
    // command has ended.
    const Robot robot = cfg.rc_cmd();
    std::vector<ServoParam> params = vec<ServoParam>(req.params());
    co_return empty_of(co_await robot.set_servo(std::move(params)));
  });
  common::add_method<Empty, ServoParams>(m, "get_servo_params", [cfg](std::optional<Empty>) -> Reply<ServoParams> {
    ServoParams out;
    // Order is kept: the first parameter set read becomes params(0). An empty list gives an empty
    // message, not an error.
    for (auto& p : cfg.rc_cmd().get_servo_params()) *out.add_params() = std::move(p);
    co_return out;
  });
  common::add_method<Empty, Empty>(m, "find_zero", [cfg](std::optional<Empty>) -> Reply<Empty> {
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.find_zero());
  });
  common::add_method<SetZeroRequest, Empty>(m, "set_zero", [cfg](std::optional<SetZeroRequest> r) -> Reply<Empty> {
    const SetZeroRequest req = or_default(std::move(r));
    // The longer of the two lists decides: 6 poses with 40 valids are judged as 40 entries. Lists
    // of different lengths within the limit go on as they are.
    if (auto e = joints_fault("set_zero", std::max(req.pose_size(), req.valids_size()))) {
      co_return std::unexpected(std::move(*e));
    }
    // The selection is passed as given: an empty one stays empty (not every joint).
    const Robot robot = cfg.rc_cmd();
    std::vector<double> pose = vec<double>(req.pose());
    // The optional holds a vector in every case, never nullopt.
    std::optional<std::vector<bool>> valids = vec<bool>(req.valids());
    co_return empty_of(co_await robot.set_zero(std::move(pose), std::move(valids)));
  });
  common::add_method<SetExtraServoParamsRequest, Empty>(
      m, "set_extra_servo_params", [cfg](std::optional<SetExtraServoParamsRequest> r) -> Reply<Empty> {
        const SetExtraServoParamsRequest req = or_default(std::move(r));
        if (auto e = joints_fault("set_extra_servo_params", std::max(req.params_size(), req.valids_size()))) {
          co_return std::unexpected(std::move(*e));
        }
        const Robot robot = cfg.rc_cmd();
        std::vector<ExtraServoParam> params = vec<ExtraServoParam>(req.params());
        // The selection goes over as a plain vector here, not inside an optional as in set_zero.
        std::vector<bool> valids = vec<bool>(req.valids());
        co_return empty_of(co_await robot.set_extra_servo_params(std::move(params), std::move(valids)));
      });
  common::add_method<ResetExtraServoParamsRequest, Empty>(
      m, "reset_extra_servo_params", [cfg](std::optional<ResetExtraServoParamsRequest> r) -> Reply<Empty> {
        const ResetExtraServoParamsRequest req = or_default(std::move(r));
        // The request carries only a selection, so its length is the one thing to check.
        if (auto e = joints_fault("reset_extra_servo_params", req.valids_size())) co_return std::unexpected(std::move(*e));
        const Robot robot = cfg.rc_cmd();
        std::vector<bool> valids = vec<bool>(req.valids());
        co_return empty_of(co_await robot.reset_extra_servo_params(std::move(valids)));
      });
  return m;
}

}  // namespace jsonrpc_server
