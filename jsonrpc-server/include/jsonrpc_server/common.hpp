#pragma once
// What every API area of the JSON-RPC server uses: the handler context Cfg (which robot a handler addresses),
// the mapping of the core error, the one parameter convention, and the helpers that register typed methods and
// subscriptions into a table.
//
// Parameter convention (every method and subscription): absent params, null, "" or exactly "[]" give no
// request; an object's member "args" holds the request (missing or null: no request; other members ignored;
// "args" twice is an error); a list's first element is the request (none or null: no request; further elements
// never read); anything else is refused. A refusal is -32602 "Invalid params" whose data is the reader's text
// with its position, and the handler is not called.
//
//   common::add_method<orvik::Empty, orvik::motion::MotionIndex>(m, "get_running_motion",
//       [cfg](std::optional<orvik::Empty>) -> asio::awaitable<std::expected<orvik::motion::MotionIndex,
//                                                                       rpc::ErrorObject>> { ... });
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonrpc_server/rpc.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace controller::status {
struct Status;
}  // namespace controller::status

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmar {
class Velmar;
namespace cmd {
struct Robot;
}  // namespace cmd
namespace error::error {
class Error;
}  // namespace error::error
}  // namespace velmar

namespace jsonrpc_server::common {

/// What the areas of a side do with each new status snapshot, gathered while build_table builds them.
struct StatusFeed {
  std::vector<std::function<void(const controller::status::Status&)>> steps;
};

/// The handler context: the side's simulation flag, the runtime its server runs on and, while the table is
/// built, the side's status feed. Plain data, copied freely.
struct Cfg {
  bool simu = false;
  /// The process-wide runtime, where the side's status feed runs.
  boost::asio::io_context* io = nullptr;
  /// Set by build_table for the areas it builds.
  std::shared_ptr<StatusFeed> feed = nullptr;

  /// The runtime; none given is fatal (panic path), as for rc().
  boost::asio::io_context& runtime() const;
  /// Adds `step` to the side's status feed: once every area is built, build_table follows the robot's status
  /// in one coroutine on the runtime, which runs each step, in the order added, on each new snapshot until the
  /// robot's status source closes. An area built without build_table has no feed: fatal (panic path).
  void on_status(std::function<void(const controller::status::Status&)> step) const;

  /// The robot instance of this side (RC_SIMU when simu, else RC_REAL), fetched at every call. An empty slot
  /// is fatal (panic path): servers start only after their robot exists.
  velmar::Velmar& rc() const;
  /// The robot command handle of this side's instance with task id 0, fetched at every call.
  velmar::cmd::Robot rc_cmd() const;
};

/// A core error as a JSON-RPC error: -32001, its display text, no data.
rpc::ErrorObject map_err(velmar::error::error::Error e);

namespace detail {
/// Decodes params into `out` under the parameter convention: true when a request was read, false when there is
/// none (`out` untouched), or the -32602 error.
std::expected<bool, rpc::ErrorObject> decode_params_into(std::optional<std::string_view> params,
                                                         google::protobuf::Message& out);
/// The message's JSON form as a result; -32603 "Internal error" when it cannot be written.
rpc::MethodResult render_result(const google::protobuf::Message& m);
}  // namespace detail

/// The request of a call under the parameter convention: nullopt when there is none.
template <class Req>
std::expected<std::optional<Req>, rpc::ErrorObject> decode_params(std::optional<std::string_view> params) {
  Req req;
  auto r = detail::decode_params_into(params, req);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::optional<Req>{};
  return std::optional<Req>{std::move(req)};
}

namespace detail {
template <class Req, class Reply, class F>
boost::asio::awaitable<rpc::MethodResult> call_method(F f, std::optional<std::string_view> params) {
  auto req = decode_params<Req>(params);
  if (!req) co_return std::unexpected(std::move(req.error()));
  std::expected<Reply, rpc::ErrorObject> reply = co_await f(std::move(*req));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return render_result(*reply);
}

template <class Req, class F>
boost::asio::awaitable<void> call_subscription(F f, rpc::PendingSubscription pending,
                                               std::optional<std::string_view> params) {
  auto req = decode_params<Req>(params);
  if (!req) {
    pending.reject(std::move(req.error()));
    co_return;
  }
  co_await f(std::move(pending), std::move(*req));
}
}  // namespace detail

/// Registers `name`: F is callable as awaitable<std::expected<Reply, rpc::ErrorObject>>(std::optional<Req>)
/// and is copied into the table. The reply is written by its JSON mapping (Empty as {}).
template <class Req, class Reply, class F>
void add_method(rpc::Methods& methods, std::string name, F f) {
  methods.register_method(std::move(name), [f = std::move(f)](std::optional<std::string_view> params) {
    return detail::call_method<Req, Reply, F>(f, params);
  });
}

/// The unsubscribe name of a subscription: "unsub_" and the name without its leading "sub_".
std::string unsubscribe_name(std::string_view sub_name);

/// Registers the subscription `sub_name` and its unsubscribe name: F is callable as
/// awaitable<void>(rpc::PendingSubscription, std::optional<Req>); undecodable params reject with -32602.
template <class Req, class F>
void add_subscription(rpc::Methods& methods, std::string sub_name, F f) {
  std::string unsub = unsubscribe_name(sub_name);
  methods.register_subscription(
      std::move(sub_name), std::move(unsub),
      [f = std::move(f)](rpc::PendingSubscription pending, std::optional<std::string_view> params) {
        return detail::call_subscription<Req, F>(f, std::move(pending), params);
      });
}

/// Renders `item` through its JSON mapping and sends it on the sink. Errors: the JSON writer's text, or the
/// sink's "The connection channel is closed".
boost::asio::awaitable<std::expected<void, std::string>> send_msg(rpc::SubscriptionSink& sink,
                                                                  const google::protobuf::Message& item);

}  // namespace jsonrpc_server::common
