// The plugin area: the plugins below the user file root's ".plugin" directory, listed, enabled and disabled
// through their own programs, their daemons restarted and followed, their command run, through the plugin
// service of the global services (task/plugin.hpp). The side plays no part; no method fails but load_plugin.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "jsonrpc_server/areas.hpp"
#include "orvik/plugin.pb.h"
#include "orvik/root.pb.h"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "task/plugin.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::CommandStdout;
using orvik::plugin::PluginIndex;
using orvik::plugin::PluginInfo;
using orvik::plugin::Plugins;
using orvik::plugin::RunPluginCmdRequest;
using velmar::tool::plugin::PluginExec;

/// The plugin service; none before the services exist (start-up builds them before any server).
PluginExec* plugins() {
  // Looked up on every call instead of once at registration, so the methods may be registered
  // before the services exist. The pointer is borrowed: the Tool keeps ownership, and callers must
  // test for null, which also covers a Tool without a plugin service.
  velmar::tool::Tool* tool = velmar::get_tool();
  return tool == nullptr ? nullptr : tool->plugin.get();
}

}  // namespace

// The handlers capture nothing, as the configuration is not used; each asks plugins() for the
// service. When there is none, load_plugin answers with its error and the others with an empty
// message.
rpc::Methods plugin_methods(common::Cfg) {
  rpc::Methods m;
  common::add_method<PluginIndex, PluginInfo>(m, "load_plugin", [](std::optional<PluginIndex> req) -> Reply<PluginInfo> {
    PluginExec* p = plugins();
    // A missing service and an unknown name both end as nullopt, and so as the same "Not Found".
    // The temporary request lives until the end of this statement, long enough for the reference
    // from name().
    auto info = p == nullptr ? std::nullopt : p->load_plugin(or_default(std::move(req)).name());
    if (!info) co_return std::unexpected(rpc::ErrorObject::server_error("Not Found"));
    co_return std::move(*info);
  });
  common::add_method<Empty, Plugins>(m, "load_plugins", [](std::optional<Empty>) -> Reply<Plugins> {
    Plugins out;
    // Without a service the loop is skipped and the list in the reply stays empty.
    if (PluginExec* p = plugins())
      for (auto& info : p->load_plugins()) *out.add_plugins() = std::move(info);
    co_return out;
  });
  common::add_method<PluginIndex, CommandStdout>(
      m, "enable_plugin", [](std::optional<PluginIndex> req) -> Reply<CommandStdout> {
        PluginExec* p = plugins();
        if (p == nullptr) co_return CommandStdout{};
        // The name is copied because the request is a temporary that ends with this statement,
        // while the next one awaits an operation that needs the name. The copy lives in the
        // coroutine frame until that has finished.
        const std::string name = or_default(std::move(req)).name();
        co_return co_await p->enable_plugin(name);
      });
  common::add_method<PluginIndex, CommandStdout>(
      m, "disable_plugin", [](std::optional<PluginIndex> req) -> Reply<CommandStdout> {
        PluginExec* p = plugins();
        if (p == nullptr) co_return CommandStdout{};
        // Copied for the same reason as in enable_plugin: the name must outlast the temporary
        // request.
        const std::string name = or_default(std::move(req)).name();
        co_return co_await p->disable_plugin(name);
      });
  common::add_method<PluginIndex, Empty>(m, "restart_plugin_daemon", [](std::optional<PluginIndex> req) -> Reply<Empty> {
    // Nothing is awaited and no outcome is looked at, so the reply is the same empty message
    // whether or not a restart took place.
    if (PluginExec* p = plugins()) p->restart_plugin_daemon(or_default(std::move(req)).name());
    co_return Empty{};
  });
  common::add_method<PluginIndex, CommandStdout>(
      m, "get_plugin_daemon_stdout", [](std::optional<PluginIndex> req) -> Reply<CommandStdout> {
        PluginExec* p = plugins();
        if (p == nullptr) co_return CommandStdout{};
        // No output to give becomes an empty CommandStdout, which reads the same as the reply
        // without a service.
        co_return p->get_plugin_daemon_stdout(or_default(std::move(req)).name()).value_or(CommandStdout{});
      });
  common::add_method<RunPluginCmdRequest, CommandStdout>(
      m, "run_plugin_cmd", [](std::optional<RunPluginCmdRequest> req) -> Reply<CommandStdout> {
        PluginExec* p = plugins();
        if (p == nullptr) co_return CommandStdout{};
        RunPluginCmdRequest r = or_default(std::move(req));
        // The arguments keep their order. They and the name are copied into locals and then moved
        // into the call, so the operation does not depend on the request message.
        std::vector<std::string> params(r.params().begin(), r.params().end());
        std::string name = r.name();
        co_return co_await p->run_plugin_cmd(std::move(name), std::move(params));
      });
  return m;
}

}  // namespace jsonrpc_server
