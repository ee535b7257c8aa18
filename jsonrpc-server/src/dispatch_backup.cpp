// The backup area: archives of the controller's data sets, their description, restore from them and the wipe of
// data sets, each an operation of task/backup_ops.hpp (which holds the stores, writes the files and restarts the
// box). A failure is answered with -32001 and the failure's text. The side plays no part.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "jsonrpc_server/areas.hpp"
#include "orvik/backup.pb.h"
#include "reply.hpp"
#include "task/backup_ops.hpp"
#include "task/file.hpp"

namespace jsonrpc_server {

namespace {

namespace ops = velmar::cmd::backup;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::backup::BackupInfo;
using orvik::backup::BackupRequest;
using orvik::backup::GetBackupInfoRequest;
using orvik::backup::Options;
using orvik::backup::RestoreRequest;

template <class T>
std::expected<T, rpc::ErrorObject> answered(velmar::tool::file::FileResult<T> r) {
  if (!r) return std::unexpected(rpc::ErrorObject::server_error(r.error().display()));
  return std::move(*r);
}
std::expected<Empty, rpc::ErrorObject> answered(velmar::tool::file::FileResult<void> r) {
  if (!r) return std::unexpected(rpc::ErrorObject::server_error(r.error().display()));
  return Empty{};
}

}  // namespace

rpc::Methods backup_methods(common::Cfg) {
  rpc::Methods m;
  common::add_method<Options, Empty>(m, "clean", [](std::optional<Options> req) -> Reply<Empty> {
    co_return answered(co_await ops::clean(or_default(std::move(req))));
  });
  common::add_method<BackupRequest, Empty>(m, "backup", [](std::optional<BackupRequest> req) -> Reply<Empty> {
    co_return answered(co_await ops::backup(or_default(std::move(req))));
  });
  common::add_method<GetBackupInfoRequest, BackupInfo>(
      m, "get_backup_info", [](std::optional<GetBackupInfoRequest> req) -> Reply<BackupInfo> {
        co_return answered(co_await ops::get_backup_info(or_default(std::move(req))));
      });
  common::add_method<RestoreRequest, Empty>(m, "restore", [](std::optional<RestoreRequest> req) -> Reply<Empty> {
    co_return answered(co_await ops::restore(or_default(std::move(req))));
  });
  return m;
}

}  // namespace jsonrpc_server
