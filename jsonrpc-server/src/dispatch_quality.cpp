// The quality area (factory and commissioning): the control box's self test and the writing of the robot
// identity record, both behind the HMAC access check of the request's `auth`.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/quality.pb.h"
#include "orvik/system.pb.h"
#include "proto/parsers.hpp"
#include "rc/cmd/factory.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::Reply;
using orvik::quality::BoxTestResponse;
using orvik::quality::EmptyRequest;
using orvik::quality::InitRobotRequest;
using orvik::quality::InitRobotResponse;

// Used both for a call without params and for a failed check, so the reply does not tell the two
// apart.
rpc::ErrorObject invalid_auth() { return rpc::ErrorObject::server_error("Invalid Auth"); }

}  // namespace

// Both handlers follow one order: check the access, run the robot operation, then build the reply.
// A refused call returns before it gets a robot, so no command goes out.
rpc::Methods quality_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<EmptyRequest, BoxTestResponse>(
      m, "box_test", [cfg](std::optional<EmptyRequest> req) -> Reply<BoxTestResponse> {
        // The test for a missing request must come first, as req->auth() may only be read when the
        // optional holds a value.
        if (!req || !proto::parsers::verify(req->auth())) co_return std::unexpected(invalid_auth());
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        // Success here only means that the test ran. Its result is not in r but is read from the
        // status below, so the await has to come first.
        if (auto r = co_await velmar::cmd::test_box(robot); !r) co_return std::unexpected(common::map_err(std::move(r.error())));
        // The value is copied out, so it does not depend on the status object after this
        // statement.
        const auto result = cfg.rc().get_status()->test_value;
        // A status without a test value is an error; it is not reported as status 0.
        if (!result) co_return std::unexpected(rpc::ErrorObject::server_error("result is none"));
        BoxTestResponse out;
        out.set_status(static_cast<std::int32_t>(*result));
        co_return out;
      });
  common::add_method<InitRobotRequest, InitRobotResponse>(
      m, "init_robot", [cfg](std::optional<InitRobotRequest> req) -> Reply<InitRobotResponse> {
        if (!req || !proto::parsers::verify(req->auth())) co_return std::unexpected(invalid_auth());
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        // req is a parameter of the coroutine and lives in its frame, so the reference to info()
        // stays valid during the await.
        auto cup = co_await velmar::cmd::init_robot(robot, req->info());
        if (!cup) co_return std::unexpected(common::map_err(std::move(cup.error())));
        InitRobotResponse out;
        out.set_cup(std::move(*cup));
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
