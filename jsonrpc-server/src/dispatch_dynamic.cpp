// The dynamic area: named payload records, the payload and the gravity vector (applied through the controller,
// kept in the user configuration for start-up, read back from the status).
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "jsonrpc_server/areas.hpp"
#include "orvik/db.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/posture.pb.h"
#include "rc/cmd/robot.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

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
using velmar::cmd::Robot;

}  // namespace

rpc::Methods dynamic_methods(common::Cfg cfg) {
  rpc::Methods m;

  common::add_method<SavePayloadRequest, Empty>(
      m, "save_payload", [cfg](std::optional<SavePayloadRequest> req) -> Reply<Empty> {
        SavePayloadRequest r = or_default(std::move(req));
        // data stays empty when the client sent none, so save_payload can tell an absent payload
        // from one whose fields are all at their defaults.
        std::optional<Payload> data;
        if (r.has_data()) data = std::move(*r.mutable_data());
        // r is the handler's own copy of the request, so its fields can be moved out. The moves
        // touch different fields, which makes their order irrelevant, and r isn't read afterwards.
        co_return empty_of(
            co_await cfg.rc_cmd().save_payload(std::move(*r.mutable_name()), std::move(data), std::move(*r.mutable_dir())));
      });
  common::add_method<LoadRequest, Payload>(m, "load_payload", [cfg](std::optional<LoadRequest> req) -> Reply<Payload> {
    const LoadRequest r = or_default(std::move(req));
    auto p = cfg.rc_cmd().load_payload(r.name(), r.dir());
    // load_payload has three outcomes: an error becomes the error reply, an empty optional becomes
    // a default Payload, and a record is returned as it is. An empty result is therefore a normal
    // reply, not an error.
    if (!p) co_return std::unexpected(common::map_err(std::move(p.error())));
    co_return p->value_or(Payload{});
  });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_payload_list", [cfg](std::optional<LoadListRequest> req) -> Reply<LoadListResponse> {
        const LoadListRequest r = or_default(std::move(req));
        auto names = cfg.rc_cmd().load_payload_list(r.dir());
        // Only an error is refused; an empty list gives a normal reply without names.
        if (!names) co_return std::unexpected(common::map_err(std::move(names.error())));
        LoadListResponse out;
        for (auto& n : *names) out.add_names(std::move(n));
        co_return out;
      });

  common::add_method<SetPayloadRequest, Empty>(
      m, "set_payload", [cfg](std::optional<SetPayloadRequest> req) -> Reply<Empty> {
        SetPayloadRequest r = or_default(std::move(req));
        // Mass and cog are optional independently of each other: a request with mass 2.5 and no
        // cog becomes set_payload(2.5, nullopt), so the handle sees which of the two was given.
        std::optional<double> mass;
        if (r.has_mass()) mass = r.mass();
        std::optional<Position> cog;
        if (r.has_cog()) cog = std::move(*r.mutable_cog());
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await robot.set_payload(mass, std::move(cog)));
      });
  common::add_method<Empty, Payload>(m, "get_payload", [cfg](std::optional<Empty>) -> Reply<Payload> {
    co_return cfg.rc_cmd().get_payload();
  });

  common::add_method<Position, Empty>(m, "set_gravity", [cfg](std::optional<Position> req) -> Reply<Empty> {
    // An omitted request isn't refused: it goes on to set_gravity as a default Position.
    Position g = or_default(std::move(req));
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_gravity(std::move(g)));
  });
  common::add_method<Empty, Position>(m, "get_gravity", [cfg](std::optional<Empty>) -> Reply<Position> {
    co_return cfg.rc_cmd().get_gravity();
  });
  return m;
}

}  // namespace jsonrpc_server
