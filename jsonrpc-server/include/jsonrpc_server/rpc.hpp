#pragma once
// The transport-neutral JSON-RPC 2.0 facility: the method table, the error object of a call, and the two ends of
// a subscription. The server (jsonrpc_server/server.hpp) carries calls to the table over HTTP and WebSocket.
//
// A method gets the raw "params" text exactly as the client wrote it (blanks around it removed), or nothing when
// the member is absent or null, and answers the JSON text of its result or an error object; the server writes
// the reply envelope. Methods run as coroutines on the connection's executor; a slow method delays only its own
// call.
//
// A subscription method gets a PendingSubscription, which it answers exactly once: accept() gives the sink that
// sends notifications {"jsonrpc":"2.0","method":<name>,"params":{"subscription":<id>,"result":<json>}} until the
// client unsubscribes or goes away; reject() answers the call with an error. Subscriptions exist only on
// WebSocket connections.
//
// Thread: a Methods table is built on one thread, then shared read-only. Sinks and pending subscriptions may be
// used from any thread.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace jsonrpc_server::rpc {

/// Error codes the facility and the handlers answer with.
inline constexpr std::int32_t kParseError = -32700;           ///< "Parse error"
inline constexpr std::int32_t kInvalidRequest = -32600;       ///< "Invalid request"
inline constexpr std::int32_t kMethodNotFound = -32601;       ///< "Method not found"
inline constexpr std::int32_t kInvalidParams = -32602;        ///< "Invalid params"
inline constexpr std::int32_t kInternalError = -32603;        ///< "Internal error"
inline constexpr std::int32_t kServerError = -32001;          ///< a handler's failure, with its own message
inline constexpr std::int32_t kTooManySubscriptions = -32006; ///< "Too many subscriptions on the connection"
inline constexpr std::int32_t kRequestTooBig = -32007;        ///< "Request is too big"
inline constexpr std::int32_t kResponseTooBig = -32008;       ///< "Response is too big"
inline constexpr std::int32_t kServerBusy = -32009;           ///< "Server is busy, try again later"

/// The "error" member of a reply: code, message and, when present, "data" as JSON text.
struct ErrorObject {
  std::int32_t code = kInternalError;
  std::string message;
  std::optional<std::string> data_json;

  /// -32602 "Invalid params" whose data is `text` as a JSON string.
  static ErrorObject invalid_params(std::string_view text);
  /// -32001 with `message` and no data: a handler's own failure.
  static ErrorObject server_error(std::string message);
  /// -32603 "Internal error", no data.
  static ErrorObject internal_error();
  bool operator==(const ErrorObject&) const = default;
};

/// A method's answer: the result as JSON text, or the error object.
using MethodResult = std::expected<std::string, ErrorObject>;
/// A method: params is the raw "params" text as written (trimmed), or nullopt when absent or null. The text
/// stays valid until the returned awaitable has completed.
using MethodFn = std::function<boost::asio::awaitable<MethodResult>(std::optional<std::string_view> params)>;

namespace detail {
struct SinkState;
struct PendingState;
}  // namespace detail

/// The sending end of one accepted subscription; owned by the subscription's pump task. Cheap to move and copy
/// (copies share the subscription).
class SubscriptionSink {
 public:
  explicit SubscriptionSink(std::shared_ptr<detail::SinkState> state) : state_(std::move(state)) {}

  /// Sends one notification carrying `result_json` (JSON text, not checked). Waits while the connection's
  /// outgoing buffer is full. Error "The connection channel is closed" once unsubscribed or disconnected.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string result_json);
  /// True once the client unsubscribed or the connection ended.
  bool is_closed() const;
  /// Completes when the client unsubscribes or the connection ends (at once when that has happened). Not
  /// cancellable: a pump learns of the end from a failing send(); spawn this wait when it must be separate.
  boost::asio::awaitable<void> closed();
  /// The subscription id the client got.
  std::uint64_t id() const;

 private:
  std::shared_ptr<detail::SinkState> state_;
};

/// A subscribe call waiting for its answer. Move-only; answered exactly once: a second accept() or reject()
/// does nothing (accept() fails). Dropped unanswered, it answers -32603 "Internal error".
class PendingSubscription {
 public:
  explicit PendingSubscription(std::shared_ptr<detail::PendingState> state) : state_(std::move(state)) {}
  PendingSubscription(PendingSubscription&&) noexcept = default;
  PendingSubscription& operator=(PendingSubscription&&) noexcept = default;
  PendingSubscription(const PendingSubscription&) = delete;
  PendingSubscription& operator=(const PendingSubscription&) = delete;
  ~PendingSubscription();

  /// Answers the subscribe call with a new subscription id and gives the sink. Errors: "The remote peer closed
  /// the connection" when the client is gone (nothing is answered then); "Too many subscriptions on the
  /// connection" when the connection holds its maximum (the call is answered with -32006).
  std::expected<SubscriptionSink, std::string> accept();
  /// Answers the subscribe call with `e`.
  void reject(ErrorObject e);

 private:
  std::shared_ptr<detail::PendingState> state_;
};

/// A subscription method: answers `pending`, then typically spawns a pump that owns the sink.
using SubscribeFn =
    std::function<boost::asio::awaitable<void>(PendingSubscription pending, std::optional<std::string_view> params)>;

/// One name of a table.
struct Entry {
  enum class Kind : std::uint8_t { Method, Subscribe, Unsubscribe };
  Kind kind = Kind::Method;
  MethodFn method;          ///< Method
  SubscribeFn subscribe;    ///< Subscribe
  std::string subscription; ///< Subscribe and Unsubscribe: the subscribe name (also the notification name)
};

/// Name -> method or subscription. Copied into the server, then shared read-only.
class Methods {
 public:
  /// Adds a method. A name already in this table is ignored (the first stays) and gives false.
  bool register_method(std::string name, MethodFn fn);
  /// Adds `sub_name` (also the notification name) and `unsub_name`. False, nothing added, when either name is
  /// already in this table or both are the same.
  bool register_subscription(std::string sub_name, std::string unsub_name, SubscribeFn fn);
  /// Moves every name of `other` in; fails, with nothing moved, with
  /// "Method: <name> was already registered" for the first name of `other` already here.
  std::expected<void, std::string> merge(Methods&& other);
  /// Every callable name, in registration order (notification names are not callable on their own).
  std::vector<std::string> names() const;
  std::size_t size() const { return order_.size(); }
  /// The entry of a callable name, or nullptr.
  const Entry* find(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::vector<std::string> order_;
};

}  // namespace jsonrpc_server::rpc
