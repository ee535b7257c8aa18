// The shortcut area: numbered short poses and short tasks in the base database of the user data store.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include "jsonrpc_server/areas.hpp"
#include "orvik/shortcut.pb.h"
#include "rc/cmd/robot.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::shortcut::Shortcut;
using orvik::shortcut::ShortcutIndex;
using orvik::shortcut::ShortcutList;
using velmar::cmd::Robot;

// Shared by both tables, so a missing pose and a missing task give the same error.
rpc::ErrorObject not_found() { return rpc::ErrorObject::server_error("Not Found"); }

/// The three methods of one table: set (the store's refusal is its error), get one ("Not Found" when missing),
/// get all.
template <class Set, class Get, class All>
void add_table(rpc::Methods& m, common::Cfg cfg, std::string set_name, std::string get_name, std::string all_name,
               Set set, Get get, All all) {
  // The handler keeps its own copy of set. The temporary robot passed to it lives until the whole
  // co_await expression is done, so set may hold a reference to it while the operation runs.
  common::add_method<Shortcut, Empty>(m, std::move(set_name), [cfg, set](std::optional<Shortcut> req) -> Reply<Empty> {
    co_return empty_of(co_await set(cfg.rc_cmd(), or_default(std::move(req))));
  });
  common::add_method<ShortcutIndex, Shortcut>(
      m, std::move(get_name), [cfg, get](std::optional<ShortcutIndex> req) -> Reply<Shortcut> {
        // A call without params looks up id 0, the same id that a request with an unset id field
        // carries.
        auto s = get(cfg.rc_cmd(), req ? req->id() : 0);
        // Only the single lookup reports a missing entry; the full list below is simply empty when
        // the table is.
        if (!s) co_return std::unexpected(not_found());
        co_return std::move(*s);
      });
  common::add_method<Empty, ShortcutList>(m, std::move(all_name), [cfg, all](std::optional<Empty>) -> Reply<ShortcutList> {
    ShortcutList out;
    // Entries appear in the order in which the lookup returns them; no sorting is done here.
    for (auto& s : all(cfg.rc_cmd())) *out.add_list() = std::move(s);
    co_return out;
  });
}

}  // namespace

// The pose and task tables differ only in their method names and the robot calls behind them, so
// add_table registers both.
rpc::Methods shortcut_methods(common::Cfg cfg) {
  rpc::Methods m;
  // The lambdas give the robot's member functions the plain call form that add_table expects: set
  // returns an awaitable, while the two getters return their result directly.
  add_table(
      m, cfg, "set_short_pose", "get_short_pose", "get_short_poses",
      [](const Robot& r, Shortcut s) { return r.set_short_pose(std::move(s)); },
      [](const Robot& r, std::uint32_t id) { return r.get_short_pose(id); },
      [](const Robot& r) { return r.get_short_poses(); });
  add_table(
      m, cfg, "set_short_task", "get_short_task", "get_short_tasks",
      [](const Robot& r, Shortcut s) { return r.set_short_task(std::move(s)); },
      [](const Robot& r, std::uint32_t id) { return r.get_short_task(id); },
      [](const Robot& r) { return r.get_short_tasks(); });
  return m;
}

}  // namespace jsonrpc_server
