// The db area: the user directories of the user data store (a database of their own each, and a file directory
// "/data/user/file/.dir_<name>"), created, renamed and listed through the handle's directory operations
// (rc/cmd/dirs.hpp), which write the directory table as every store write is made.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "jsonrpc_server/areas.hpp"
#include "kvdb/dbs.hpp"
#include "orvik/db.pb.h"
#include "rc/cmd/dirs.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::db::Dir;
using orvik::db::Dirs;
using orvik::db::UpdateDirRequest;

rpc::ErrorObject dir_error(orvik_kvdb::dbs::DirError e) {
  return rpc::ErrorObject::server_error(std::string(orvik_kvdb::dbs::display(e)));
}

std::expected<Empty, rpc::ErrorObject> empty_or(std::expected<void, orvik_kvdb::dbs::DirError> r) {
  if (!r) return std::unexpected(dir_error(r.error()));
  return Empty{};
}

}  // namespace

rpc::Methods db_methods(common::Cfg) {
  rpc::Methods m;
  common::add_method<Dir, Empty>(m, "create_dir", [](std::optional<Dir> req) -> Reply<Empty> {
    co_return empty_or(co_await velmar::cmd::dirs::create_dir(or_default(std::move(req)).name()));
  });
  common::add_method<UpdateDirRequest, Empty>(m, "update_dir", [](std::optional<UpdateDirRequest> req) -> Reply<Empty> {
    UpdateDirRequest r = or_default(std::move(req));
    co_return empty_or(co_await velmar::cmd::dirs::update_dir(r.from(), r.to()));
  });
  common::add_method<Empty, Dirs>(m, "get_dirs", [](std::optional<Empty>) -> Reply<Dirs> {
    auto dirs = velmar::cmd::dirs::get_dirs();
    if (!dirs) co_return std::unexpected(dir_error(dirs.error()));
    co_return std::move(*dirs);
  });
  return m;
}

}  // namespace jsonrpc_server
