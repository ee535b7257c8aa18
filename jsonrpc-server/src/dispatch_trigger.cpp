// The trigger area: the button triggers of the side's robot (its trigger table, held by the robot's apps in
// memory): add, replace or remove the trigger of one condition, and list them in the table's order.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "jsonrpc_server/areas.hpp"
#include "orvik/trigger.pb.h"
#include "reply.hpp"
#include "task/apps.hpp"
#include "task/trigger.hpp"

namespace jsonrpc_server {

namespace {

using area::Reply;
using google::protobuf::Empty;
using orvik::trigger::Trigger;
using orvik::trigger::Triggers;
using velmar::app::trigger::TriggerExec;

/// The trigger table of the side; an error when the robot's apps have not been started (start-up starts them
/// before any server).
std::expected<TriggerExec*, rpc::ErrorObject> table_of(bool simu) {
  const velmar::app::Apps* apps = velmar::app::apps(simu);
  if (apps == nullptr || !apps->trigger) return std::unexpected(rpc::ErrorObject::server_error("error: no trigger table"));
  return apps->trigger.get();
}

}  // namespace

rpc::Methods trigger_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<Trigger, Empty>(m, "set_trigger", [cfg](std::optional<Trigger> req) -> Reply<Empty> {
    // Without a condition nothing changes; no table is needed for that.
    if (!req || !req->has_condition()) co_return Empty{};
    auto table = table_of(cfg.simu);
    if (!table) co_return std::unexpected(std::move(table.error()));
    (*table)->set_trigger(*req);
    co_return Empty{};
  });
  common::add_method<Empty, Triggers>(m, "get_triggers", [cfg](std::optional<Empty>) -> Reply<Triggers> {
    auto table = table_of(cfg.simu);
    if (!table) co_return std::unexpected(std::move(table.error()));
    Triggers out;
    for (auto& t : (*table)->get_triggers()) *out.add_triggers() = std::move(t);
    co_return out;
  });
  return m;
}

}  // namespace jsonrpc_server
