#pragma once
// The client library's JSON-RPC client over WebSocket: one connection, its background task on the io_context it
// is given (the runtime, run by threads of its owner), requests matched to replies by integer ids, notifications
// routed to their subscriptions.
//
//   orvik_sdk::rpc::Client::connect(io, "ws://127.0.0.1:3030", {}, [](auto c) { ... });
//   client->request("get_robot_state", "[{}]", [](Reply r) { ... });  // result as compact JSON text
//
// A connection's work and every callback of it run on a strand of the runtime, so the runtime may have any number
// of threads; callbacks must not wait (they run on the runtime's threads). The public calls may come from any
// thread. The runtime must outlive every connection and subscription (scripts may drop theirs while the process
// exits): in practice it lives as long as the process. A request fails with
// "Request timeout" when its reply has not come within Settings::request_timeout (its waiter is freed; a request
// not yet written by then is withdrawn and never sent), and every waiting request fails with the text that
// closed() gives once the connection ends.
//
// Written requests and received messages are logged at Trace under kLogTarget: "request: " + the request's
// JSON text, "response: " + a reply's, "notification: " + a notification's, each text cut at
// Settings::max_log_chars characters.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace orvik_sdk::rpc {

inline constexpr std::string_view kLogTarget = "orvik_sdk::rpc";

struct Settings {
  std::size_t max_request = 10 * 1024 * 1024;
  std::size_t max_response = 10 * 1024 * 1024;
  std::chrono::milliseconds request_timeout{60'000};
  /// The whole opening, redirections included.
  std::chrono::milliseconds connect_timeout{10'000};
  /// Notifications kept per subscription; further ones are dropped.
  std::size_t subscription_buffer = 1024;
  /// Requests waiting for the background task to write them. A request that finds the queue full waits for
  /// room (its caller stays suspended; its time-out runs meanwhile), behind those already waiting.
  std::size_t request_queue = 256;
  /// HTTP redirections (301, 302, 303, 307, 308 with a Location) followed during the handshake.
  std::size_t max_redirections = 5;
  /// Longest text of a request or response in a log record, in characters.
  std::size_t max_log_chars = 4096;
  /// Presented in the kOwnHeader header of the upgrade request when not empty: the token by which the daemon's
  /// JSON-RPC server knows its own Lua states' connections (places are kept for them). Never logged.
  std::string own_token;
};

/// The upgrade request's header that carries Settings::own_token.
inline constexpr std::string_view kOwnHeader = "X-Orvik-Own-State";

/// A request's outcome: the reply's result as compact JSON text, or the failure text.
using Reply = std::expected<std::string, std::string>;

/// "The background task closed " + cause + "; restart required".
std::string closed_text(std::string_view cause);

/// The one-line text of a JSON-RPC error object: code (by name for the standard codes and -32007), the
/// message quoted and escaped, the data as JSON text or none.
std::string error_object_text(std::int64_t code, std::string_view message, const std::string* data_json);

class Subscription;
class Client;

/// Ends a URL "ws://host:port/path" into its parts; the failure text of a URL that is not one.
struct Url {
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";
};
std::expected<Url, std::string> parse_url(std::string_view url);
/// Where a redirection's Location leads from `from`: an absolute "ws://" or "http://" URL, a "//host" reference
/// or a path (absolute or relative to `from`'s). TLS locations ("wss://", "https://") and other schemes fail.
std::expected<Url, std::string> follow_location(const Url& from, std::string_view location);

/// The first `max_chars` characters of `text` (UTF-8; an invalid byte counts as one character), never cutting
/// a character in two.
std::string_view cut_for_log(std::string_view text, std::size_t max_chars) noexcept;

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Connected = std::function<void(std::expected<std::shared_ptr<Client>, std::string>)>;
  /// Opens the connection to `url` (handshake within the connect time-out) and starts its background task on a
  /// strand of `io`.
  static void connect(boost::asio::io_context& io, std::string url, Settings settings, Connected done);

  ~Client();
  /// Sends `method` with `params_json` (a JSON array, sent as it is).
  void request(std::string method, std::string params_json, std::function<void(Reply)> done);
  /// Sends the subscription request "sub_..." given in `method`; the reply's id names the subscription, whose
  /// unsubscribe method is `unsub_method`.
  void subscribe(std::string method, std::string params_json, std::string unsub_method,
                 std::function<void(std::expected<std::shared_ptr<Subscription>, std::string>)> done);
  /// True while the background task runs. Any thread, never waits.
  bool is_connected() const noexcept;
  /// Requests in the queue to the background task and requests waiting for room in it (a snapshot; any
  /// thread, never waits).
  struct QueueDepth {
    std::size_t queued = 0;
    std::size_t waiting = 0;
  };
  QueueDepth queue_depth() const noexcept;
  /// Calls `done` with the closing text once the connection has ended (at once when it has).
  void on_closed(std::function<void(std::string)> done);
  /// Closes the connection (the owner is gone).
  void close();

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

/// One open subscription. Dropping it sends the unsubscribe request.
class Subscription {
 public:
  ~Subscription();
  /// The next notification's result as compact JSON text; nothing once the subscription has ended (and on every
  /// later call). One call at a time.
  void next(std::function<void(std::optional<std::string>)> done);

  struct State;
  explicit Subscription(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

/// Runs `fn` on a thread of `io` once `ms` milliseconds have passed (any count: a count past the clock's range
/// waits for ever).
void after_ms(boost::asio::io_context& io, std::uint64_t ms, std::function<void()> fn);

}  // namespace orvik_sdk::rpc
