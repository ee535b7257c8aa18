// The upgrade area: whether the update server offers a package, the download, check and start of its deploy
// script, and the script's output, through the upgrade service of the global services (task/upgrade.hpp). The
// side plays no part.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "jsonrpc_server/areas.hpp"
#include "orvik/root.pb.h"
#include "orvik/upgrade.pb.h"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "task/upgrade.hpp"

namespace jsonrpc_server {

namespace {

using area::Reply;
using google::protobuf::Empty;
using orvik::CommandStdout;
using orvik::upgrade::CheckUpgradeResponse;
using velmar::tool::upgrade::UpgradeExec;

UpgradeExec* upgrades() {
  velmar::tool::Tool* tool = velmar::get_tool();
  return tool == nullptr ? nullptr : tool->upgrade.get();
}

}  // namespace

rpc::Methods upgrade_methods(common::Cfg) {
  rpc::Methods m;
  common::add_method<Empty, CheckUpgradeResponse>(m, "check_upgrade", [](std::optional<Empty>) -> Reply<CheckUpgradeResponse> {
    UpgradeExec* u = upgrades();
    if (u == nullptr) co_return CheckUpgradeResponse{};
    co_return co_await u->check_upgrade();
  });
  common::add_method<Empty, Empty>(m, "start_upgrade", [](std::optional<Empty>) -> Reply<Empty> {
    UpgradeExec* u = upgrades();
    if (u == nullptr) co_return std::unexpected(rpc::ErrorObject::server_error("no upgrade service"));
    auto r = co_await u->start_upgrade();
    if (!r) co_return std::unexpected(rpc::ErrorObject::server_error(std::move(r.error())));
    co_return Empty{};
  });
  common::add_method<Empty, CommandStdout>(m, "get_upgrade_stdout", [](std::optional<Empty>) -> Reply<CommandStdout> {
    UpgradeExec* u = upgrades();
    if (u == nullptr) {
      CommandStdout idle;
      idle.set_done(true);
      co_return idle;
    }
    co_return u->get_upgrade_stdout();
  });
  return m;
}

}  // namespace jsonrpc_server
