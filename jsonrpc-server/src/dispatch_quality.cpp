// The quality area (factory and commissioning): the control box's self test and the writing of the robot
// identity record, both behind the HMAC access check of the request's `auth`.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/cmd/cmd.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/quality.pb.h"
#include "orvik/system.pb.h"
#include "proto/debug.hpp"
#include "proto/identity.hpp"
#include "proto/parsers.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "task/file_ops.hpp"
#include "util/log.hpp"

namespace jsonrpc_server {

namespace {

using area::Reply;
using orvik::quality::BoxTestResponse;
using orvik::quality::EmptyRequest;
using orvik::quality::InitRobotRequest;
using orvik::quality::InitRobotResponse;

rpc::ErrorObject invalid_auth() { return rpc::ErrorObject::server_error("Invalid Auth"); }

/// 0, 1, 11 and 51 name arm models; any other number counts as 0.
std::int32_t normal_arm_model(std::int32_t m) { return m == 0 || m == 1 || m == 11 || m == 51 ? m : 0; }

/// Runs the box test (the controller ends it once the board has answered).
velmar::cmd::Async<void> test_box(const velmar::cmd::Robot& robot) {
  util::log::info("velmar::cmd::test", "test_box(())");
  controller::cmd::cmd::Cmd c = controller::cmd::TestCmd{controller::cmd::test::Box{}};
  co_return co_await robot.exec_finished(std::move(c));
}

/// Stores the record with its cup, hands it to the controller and drops the stored DH parameters when the arm
/// model changes; gives the cup.
velmar::cmd::Async<std::string> init_robot(const velmar::cmd::Robot& robot, orvik::system::RobotInfo info) {
  std::string record;
  orvik_proto::debug::append(record, info);
  util::log::info("velmar::cmd::system", "init_robot({})", record);
  if (info.box_model() == orvik::system::QZ7) co_return std::unexpected(velmar::Error::custom("invalid box model"));
  const std::int32_t current = normal_arm_model(robot.get_status()->robot_info.arm_model);
  const std::int32_t wanted = normal_arm_model(info.arm_model());
  const std::string cup = proto::identity::generate_cup(info, robot.get_hardware_info());
  if (cup.empty()) co_return std::unexpected(velmar::Error::custom("generate_cup failed"));
  // The pair is written beside the old one and renamed over it, so a stop at any moment leaves one whole pair.
  std::expected<void, std::error_code> saved;
  std::function<void()> work = [&] { saved = proto::identity::save(info, cup); };
  co_await velmar::tool::file::on_blocking(std::move(work));
  if (!saved) co_return std::unexpected(velmar::Error::io(saved.error()));
  controller::cmd::cmd::Cmd c = controller::cmd::SystemCmd{controller::cmd::system::InitRobot{info}};
  if (auto r = co_await robot.exec_finished(std::move(c)); !r) co_return std::unexpected(std::move(r.error()));
  if (current != wanted) {
    std::vector<orvik::kinematic::DhParam> none;  // removes the stored DH parameters
    (void)co_await robot.set_dh(std::move(none));
  }
  co_return cup;
}

}  // namespace

rpc::Methods quality_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<EmptyRequest, BoxTestResponse>(
      m, "box_test", [cfg](std::optional<EmptyRequest> req) -> Reply<BoxTestResponse> {
        if (!req || !proto::parsers::verify(req->auth())) co_return std::unexpected(invalid_auth());
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        if (auto r = co_await test_box(robot); !r) co_return std::unexpected(common::map_err(std::move(r.error())));
        const auto result = cfg.rc().get_status()->test_value;
        if (!result) co_return std::unexpected(rpc::ErrorObject::server_error("result is none"));
        BoxTestResponse out;
        out.set_status(static_cast<std::int32_t>(*result));
        co_return out;
      });
  common::add_method<InitRobotRequest, InitRobotResponse>(
      m, "init_robot", [cfg](std::optional<InitRobotRequest> req) -> Reply<InitRobotResponse> {
        if (!req || !proto::parsers::verify(req->auth())) co_return std::unexpected(invalid_auth());
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        auto cup = co_await init_robot(robot, req->info());
        if (!cup) co_return std::unexpected(common::map_err(std::move(cup.error())));
        InitRobotResponse out;
        out.set_cup(std::move(*cup));
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
