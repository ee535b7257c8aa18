// The dynamic area: named payload records, the payload and the gravity vector (applied through the controller,
// kept in the user configuration for start-up, read back from the status).
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>

#include "controller/executor/motion_cmd.hpp"
#include "controller/status/status.hpp"
#include "controller/status/watcher_async.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/db.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/posture.pb.h"
#include "proto/debug.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "util/log.hpp"

namespace jsonrpc_server {

namespace {

namespace mc = controller::executor::motion::mc;
using area::empty_of;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::db::LoadListRequest;
using orvik::db::LoadListResponse;
using orvik::db::LoadRequest;
using orvik::dynamic::Payload;
using orvik::dynamic::SavePayloadRequest;
using orvik::dynamic::SetPayloadRequest;
using orvik::posture::Position;
using velmar::Result;
using velmar::cmd::Async;
using velmar::cmd::Robot;

constexpr std::string_view kTarget = "velmar::cmd::dynamic";

void append_opt(std::string& out, const Position* p) {
  if (p == nullptr) {
    out += "None";
    return;
  }
  out += "Some(";
  orvik_proto::debug::append(out, *p);
  out += ")";
}

Position position_of(const std::array<double, 3>& v) {
  Position p;
  p.set_x(v[0]);
  p.set_y(v[1]);
  p.set_z(v[2]);
  return p;
}

/// The payload of a snapshot; the centre of gravity always present.
Payload payload_of(const controller::status::Status& status) {
  Payload p;
  p.set_mass(status.payload.mass);
  *p.mutable_cog() = position_of(status.payload.cog);
  return p;
}

/// Applies the payload (an absent part keeps the controller's value); once the controller has taken it, stores
/// the payload as a snapshot published after the command reports it ("dynamic/payload").
Async<void> set_payload(const Robot& robot, std::optional<double> mass, std::optional<Position> cog) {
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    std::string args = "(";
    if (mass) {
      args += "Some(";
      orvik_proto::debug::append_double(args, *mass);
      args += ")";
    } else {
      args += "None";
    }
    args += ", ";
    append_opt(args, cog ? &*cog : nullptr);
    args += ")";
    util::log::info(kTarget, "set_payload({})", args);
  }
  mc::SetPayload set;
  set.mass = mass;
  if (cog) set.cog = std::array<double, 3>{cog->x(), cog->y(), cog->z()};
  controller::cmd::cmd::Cmd c = controller::executor::motion::MotionCmd{set};
  if (auto r = co_await robot.exec_finished(std::move(c)); !r) co_return r;
  // The payload is read from the first snapshot published after the command finished, so it shows the change
  // (the latest one may have been taken before it).
  auto watcher = robot.get_status_watcher();
  (void)watcher.subscription().borrow_and_update();
  auto after = co_await controller::status::wait_status(watcher);
  if (!after) after = robot.get_status();  // the controller is gone: nothing newer will come
  auto db = robot.rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (const auto w = (*db)->set_payload(payload_of(*after)); !w) {
    util::log::warn(kTarget, "dynamic/payload not stored: {}", w.error().display());
  }
  co_return Result<void>{};
}

/// Stores the gravity vector ("dynamic/gravity"), then applies it.
Async<void> set_gravity(const Robot& robot, Position g) {
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    util::log::info(kTarget, "set_gravity({})", orvik_proto::debug::to_string(g));
  }
  auto db = robot.rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (const auto w = (*db)->set_gravity(g); !w) {
    util::log::warn(kTarget, "dynamic/gravity not stored: {}", w.error().display());
  }
  mc::Gravity set;
  set.gravity = {g.x(), g.y(), g.z()};
  controller::cmd::cmd::Cmd c = controller::executor::motion::MotionCmd{set};
  co_return co_await robot.exec_finished(std::move(c));
}

Result<void> save_payload(const Robot& robot, const SavePayloadRequest& r) {
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    std::string args = "(";
    velmar::error::append_quoted(args, r.name());
    args += ", ";
    if (r.has_data()) {
      args += "Some(";
      orvik_proto::debug::append(args, r.data());
      args += ")";
    } else {
      args += "None";
    }
    args += ", ";
    velmar::error::append_quoted(args, r.dir());
    args += ")";
    util::log::info(kTarget, "save_payload({})", args);
  }
  auto db = robot.rc.kvdb(r.dir());
  if (!db) return std::unexpected(std::move(db.error()));
  if (!r.has_data()) {
    (*db)->delete_payload(r.name());
  } else if (const auto w = (*db)->save_payload(r.name(), r.data()); !w) {
    util::log::warn(kTarget, "payload_{} not stored: {}", r.name(), w.error().display());
  }
  return {};
}

}  // namespace

rpc::Methods dynamic_methods(common::Cfg cfg) {
  rpc::Methods m;

  common::add_method<SavePayloadRequest, Empty>(
      m, "save_payload", [cfg](std::optional<SavePayloadRequest> req) -> Reply<Empty> {
        co_return empty_of(save_payload(cfg.rc_cmd(), or_default(std::move(req))));
      });
  common::add_method<LoadRequest, Payload>(m, "load_payload", [cfg](std::optional<LoadRequest> req) -> Reply<Payload> {
    const LoadRequest r = or_default(std::move(req));
    auto db = cfg.rc().kvdb(r.dir());
    if (!db) co_return std::unexpected(common::map_err(std::move(db.error())));
    co_return (*db)->load_payload(r.name()).value_or(Payload{});
  });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_payload_list", [cfg](std::optional<LoadListRequest> req) -> Reply<LoadListResponse> {
        const LoadListRequest r = or_default(std::move(req));
        auto db = cfg.rc().kvdb(r.dir());
        if (!db) co_return std::unexpected(common::map_err(std::move(db.error())));
        LoadListResponse out;
        for (auto& n : (*db)->load_payload_list()) out.add_names(std::move(n));
        co_return out;
      });

  common::add_method<SetPayloadRequest, Empty>(
      m, "set_payload", [cfg](std::optional<SetPayloadRequest> req) -> Reply<Empty> {
        const SetPayloadRequest r = or_default(std::move(req));
        std::optional<double> mass;
        if (r.has_mass()) mass = r.mass();
        std::optional<Position> cog;
        if (r.has_cog()) cog = r.cog();
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await set_payload(robot, mass, std::move(cog)));
      });
  common::add_method<Empty, Payload>(m, "get_payload", [cfg](std::optional<Empty>) -> Reply<Payload> {
    co_return payload_of(*cfg.rc_cmd().get_status());
  });

  common::add_method<Position, Empty>(m, "set_gravity", [cfg](std::optional<Position> req) -> Reply<Empty> {
    Position g = or_default(std::move(req));
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await set_gravity(robot, std::move(g)));
  });
  common::add_method<Empty, Position>(m, "get_gravity", [cfg](std::optional<Empty>) -> Reply<Position> {
    co_return position_of(cfg.rc_cmd().get_status()->gravity);
  });
  return m;
}

}  // namespace jsonrpc_server
