// The db area: the user directories of the user data store (a database of their own each, and a file directory
// "/data/user/file/.dir_<name>"), created, renamed and listed through the store root of the global services.
// The store root serialises the directory operations and gives each directory the database of its number.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "jsonrpc_server/areas.hpp"
#include "kvdb/dbs.hpp"
#include "orvik/db.pb.h"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::db::Dir;
using orvik::db::Dirs;
using orvik::db::UpdateDirRequest;

/// The user data store root; an error before the services exist (start-up builds them before any server).
std::expected<orvik_kvdb::dbs::Dbs*, rpc::ErrorObject> user_db() {
  velmar::tool::Tool* tool = velmar::get_tool();
  if (tool == nullptr || !tool->kvdb) return std::unexpected(rpc::ErrorObject::server_error("non dir"));
  return tool->kvdb.get();
}

std::expected<Empty, rpc::ErrorObject> empty_or(std::expected<void, orvik_kvdb::dbs::DirError> r) {
  if (!r) return std::unexpected(rpc::ErrorObject::server_error(std::string(orvik_kvdb::dbs::display(r.error()))));
  return Empty{};
}

}  // namespace

rpc::Methods db_methods(common::Cfg) {
  rpc::Methods m;
  // The directory operations create and move directories: blocking, but short.
  common::add_method<Dir, Empty>(m, "create_dir", [](std::optional<Dir> req) -> Reply<Empty> {
    auto dbs = user_db();
    if (!dbs) co_return std::unexpected(std::move(dbs.error()));
    co_return empty_or((*dbs)->create_dir(or_default(std::move(req)).name()));
  });
  common::add_method<UpdateDirRequest, Empty>(m, "update_dir", [](std::optional<UpdateDirRequest> req) -> Reply<Empty> {
    auto dbs = user_db();
    if (!dbs) co_return std::unexpected(std::move(dbs.error()));
    const UpdateDirRequest r = or_default(std::move(req));
    co_return empty_or((*dbs)->update_dir(r.from(), r.to()));
  });
  common::add_method<Empty, Dirs>(m, "get_dirs", [](std::optional<Empty>) -> Reply<Dirs> {
    auto dbs = user_db();
    if (!dbs) co_return std::unexpected(std::move(dbs.error()));
    co_return (*dbs)->get_dirs();
  });
  return m;
}

}  // namespace jsonrpc_server
