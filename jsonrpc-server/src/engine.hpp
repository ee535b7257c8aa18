#pragma once
// The transport-neutral side of a connection: reading a request or batch, calling the table, writing the
// replies, and the connection's subscriptions and outgoing queue. The transports (server.cpp) feed it texts.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jsonrpc_server/rpc.hpp"
#include "jsonrpc_server/server.hpp"
#include "proto/json_rpc.hpp"

namespace jsonrpc_server::detail {

/// Coroutines parked until woken. The caller guards the list with its own mutex.
using Waiters = std::deque<std::move_only_function<void()>>;
/// Resumes every parked coroutine (each posted to its own executor). Call without holding the guarding mutex.
void wake_all(Waiters&& waiters);

/// A flag that coroutines can wait for, from any thread.
class Latch {
 public:
  void set();
  bool is_set() const;
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex m_;
  bool set_ = false;
  Waiters waiters_;
};

/// The outgoing messages of one connection: at most `capacity` ordinary messages wait; push() waits for room.
/// Answers queued ahead (push_now) are bounded by the callers: they wait for urgent_room() first, and the reader
/// takes no further request while full() holds. Thread: any.
class Outbox {
 public:
  /// `byte_limit`: full() holds while the waiting messages take this many bytes or more.
  explicit Outbox(std::size_t capacity, std::size_t byte_limit = SIZE_MAX)
      : capacity_(capacity == 0 ? 1 : capacity), byte_limit_(byte_limit) {}
  /// Queues `msg` once there is room. False when closed (the message is dropped). `notify`: call the notify
  /// hook afterwards (a caller that flushes the queue itself passes false).
  boost::asio::awaitable<bool> push(std::string msg, bool notify = true);
  /// Queues `msg` ahead of the ordinary messages, whatever the room (answers of subscribe calls, which must
  /// precede their notifications and come from code that cannot wait). False when closed.
  bool push_now(std::string msg);
  /// Completes once fewer than `capacity` answers wait ahead, or the queue is closed.
  boost::asio::awaitable<void> urgent_room();
  /// True while either queue holds `capacity` messages or the waiting messages take `byte_limit` bytes: the
  /// connection then reads no further request.
  bool full() const;
  /// The next message; nothing once closed.
  boost::asio::awaitable<std::optional<std::string>> pop();
  /// The next message if one is queued. `report` false: its bytes are not reported to the on_bytes hook, and the
  /// caller, which counts them until it is done with the message, reports them then.
  std::optional<std::string> try_pop(bool report = true);
  /// Called, on the pushing thread, after each message queued (by push with notify, or push_now). Set once,
  /// before the queue is shared.
  void set_notify(std::function<void()> fn) { notify_ = std::move(fn); }
  /// Called with the change of the bytes the queue holds (positive as messages are queued, negative as they are
  /// taken or dropped), on the thread that changed them, after the change. Set once, before the queue is shared.
  void set_on_bytes(std::function<void(std::int64_t)> fn) { on_bytes_ = std::move(fn); }
  /// Drops what is queued and ends every wait.
  void close();
  bool closed() const;

 private:
  // Takes the front message of `q` (not empty); call with m_ held. `woken` receives what is to be woken.
  std::string take(std::deque<std::string>& q, Waiters& woken);

  mutable std::mutex m_;
  std::size_t capacity_;
  std::size_t byte_limit_;
  bool closed_ = false;
  std::deque<std::string> urgent_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;  // of urgent_ and queue_
  Waiters senders_;
  Waiters urgent_senders_;
  Waiters receivers_;
  std::function<void()> notify_;
  std::function<void(std::int64_t)> on_bytes_;
};

}  // namespace jsonrpc_server::detail

namespace jsonrpc_server::detail {
class Connection;
}  // namespace jsonrpc_server::detail

namespace jsonrpc_server::rpc::detail {

struct SinkState {
  std::weak_ptr<jsonrpc_server::detail::Outbox> outbox;
  std::uint64_t id = 0;
  std::string subscription;         // the subscribe name, also the notification name
  std::string notification_prefix;  // {"jsonrpc":"2.0","method":<name>,"params":{"subscription":<id>,"result":
  std::atomic<bool> closed{false};
  jsonrpc_server::detail::Latch closed_latch;

  void close();
};

struct PendingState {
  std::weak_ptr<jsonrpc_server::detail::Connection> conn;
  orvik_proto::json::RpcId id;
  std::string subscription;
  std::atomic<bool> answered{false};
};

}  // namespace jsonrpc_server::rpc::detail

namespace jsonrpc_server::detail {

/// One client connection's JSON-RPC state. Shared by its transport and the tasks of its calls. Thread: any.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  /// `websocket`: subscriptions allowed and an outgoing queue exists.
  Connection(std::shared_ptr<const rpc::Methods> methods, const ServerSettings& settings, bool websocket);
  ~Connection();

  /// Processes one request text (a call or a batch) and gives the reply, or nothing when no reply is due (only
  /// notifications, or subscribe calls, whose answers go through the outbox). `body` stays valid until the
  /// awaitable completes.
  boost::asio::awaitable<std::optional<std::string>> process(std::string_view body);
  /// The reply to a request text above max_request_body.
  std::string too_big_reply() const;

  /// The outgoing queue (WebSocket connections only; null otherwise).
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }
  const ServerSettings& settings() const { return settings_; }
  /// Ends every subscription and the outgoing queue. Idempotent.
  void close();
  bool is_closed() const;
  std::size_t subscription_count() const;

  /// A new subscription with a random id. Errors: "The remote peer closed the connection",
  /// "Too many subscriptions on the connection".
  std::expected<std::shared_ptr<rpc::detail::SinkState>, std::string> open_subscription(const std::string& name);
  /// Ends the subscription `id` of `name`; false when there is none.
  bool unsubscribe(std::string_view name, std::uint64_t id);
  /// Queues an answer ahead of the ordinary messages; false when the connection is gone.
  bool answer_now(std::string reply);
  /// An error reply, as the call's reply would be written.
  std::string error_reply(const orvik_proto::json::RpcId& id, const rpc::ErrorObject& e) const;

 private:
  boost::asio::awaitable<std::optional<std::string>> call(std::string_view text);
  std::string fit(std::string reply, const orvik_proto::json::RpcId& id) const;
  std::string response_too_big(const orvik_proto::json::RpcId& id) const;

  std::shared_ptr<const rpc::Methods> methods_;
  ServerSettings settings_;
  bool websocket_;
  std::shared_ptr<Outbox> outbox_;
  mutable std::mutex m_;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<rpc::detail::SinkState>> subscriptions_;
  std::mt19937_64 rng_;
};

}  // namespace jsonrpc_server::detail
