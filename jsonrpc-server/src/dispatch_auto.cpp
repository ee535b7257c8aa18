// The auto area: the automatic start-up actions (arm power, joint enable, claw initialisation), kept as flags
// in the process-wide user configuration and read at the next start.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "jsonrpc_server/areas.hpp"
#include "orvik/auto.pb.h"
#include "rc/cmd/stored.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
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
  // A store that cannot be opened makes set_auto do nothing and get_auto answer no value; a change the store
  // refuses (held for a restore or wipe) is answered as the error it is.
  common::add_method<SetAutoRequest, Empty>(m, "set_auto", [cfg](std::optional<SetAutoRequest> req) -> Reply<Empty> {
    const SetAutoRequest r = or_default(std::move(req));
    if (auto db = cfg.rc().user_cfg()) {
      // Waits for room without holding the worker, as every store write of the runtime does.
      const std::string what = fmt::format("auto flag {}", static_cast<int>(r.name()));
      if (auto w = co_await velmar::cmd::stored("jsonrpc_server::auto", what, 0,
                                                [&] { return (*db)->set_auto(r.name(), r.value()); });
          !w) {
        co_return std::unexpected(common::map_err(std::move(w.error())));
      }
    }
    co_return Empty{};
  });
  common::add_method<GetAutoRequest, GetAutoResponse>(
      m, "get_auto", [cfg](std::optional<GetAutoRequest> req) -> Reply<GetAutoResponse> {
        const GetAutoRequest r = or_default(std::move(req));
        GetAutoResponse out;
        if (auto db = cfg.rc().user_cfg())
          if (const auto v = (*db)->get_auto(r.name())) out.set_value(*v);
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
