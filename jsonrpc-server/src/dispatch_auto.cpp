// The auto area: the automatic start-up actions (arm power, joint enable, claw initialisation), kept as flags
// in the process-wide user configuration and read at the next start (the handle's set_auto and get_auto).
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include "jsonrpc_server/areas.hpp"
#include "orvik/auto.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::auto_::GetAutoRequest;
using orvik::auto_::GetAutoResponse;
using orvik::auto_::SetAutoRequest;

}  // namespace

rpc::Methods auto_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<SetAutoRequest, Empty>(m, "set_auto", [cfg](std::optional<SetAutoRequest> req) -> Reply<Empty> {
    const SetAutoRequest r = or_default(std::move(req));
    if (auto w = co_await cfg.rc_cmd().set_auto(r.name(), r.value()); !w) {
      co_return std::unexpected(common::map_err(std::move(w.error())));
    }
    co_return Empty{};
  });
  common::add_method<GetAutoRequest, GetAutoResponse>(
      m, "get_auto", [cfg](std::optional<GetAutoRequest> req) -> Reply<GetAutoResponse> {
        const GetAutoRequest r = or_default(std::move(req));
        GetAutoResponse out;
        if (const auto v = cfg.rc_cmd().get_auto(r.name())) out.set_value(*v);
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
