// The structure area: named structure records of the user data store.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include "jsonrpc_server/areas.hpp"
#include "orvik/db.pb.h"
#include "orvik/structure.pb.h"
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
using orvik::structure::SaveStructureRequest;
using orvik::structure::Structure;

}  // namespace

// Registers the handlers that save, load and list structure records, each reaching the robot
// through its own copy of cfg at call time. Saving moves the request's fields into an awaited
// robot call and reduces the outcome to an empty reply; the two loads run without waiting and map
// their errors with common::map_err.
rpc::Methods structure_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<SaveStructureRequest, Empty>(
      m, "save_structure", [cfg](std::optional<SaveStructureRequest> req) -> Reply<Empty> {
        SaveStructureRequest r = or_default(std::move(req));
        std::optional<Structure> data;
        // A request without data passes on an empty optional, a present but blank structure an
        // engaged one. has_data() has to come first, because mutable_data() creates the field.
        if (r.has_data()) data = std::move(*r.mutable_data());
        co_return empty_of(
            co_await cfg.rc_cmd().save_structure(std::move(*r.mutable_name()), std::move(data), std::move(*r.mutable_dir())));
      });
  common::add_method<LoadRequest, Structure>(
      m, "load_structure", [cfg](std::optional<LoadRequest> req) -> Reply<Structure> {
        const LoadRequest r = or_default(std::move(req));
        auto s = cfg.rc_cmd().load_structure(r.name(), r.dir());
        if (!s) co_return std::unexpected(common::map_err(std::move(s.error())));
        // A load can succeed with no record; the caller then gets a default Structure, not an
        // error.
        co_return s->value_or(Structure{});
      });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_structure_list", [cfg](std::optional<LoadListRequest> req) -> Reply<LoadListResponse> {
        const LoadListRequest r = or_default(std::move(req));
        auto names = cfg.rc_cmd().load_structure_list(r.dir());
        if (!names) co_return std::unexpected(common::map_err(std::move(names.error())));
        LoadListResponse out;
        for (auto& n : *names) out.add_names(std::move(n));
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
