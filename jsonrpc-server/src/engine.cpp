// Reading requests and batches, calling the table, writing replies; subscriptions and the outgoing queue.
#include "engine.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

#include "proto/json.hpp"
#include "proto/json_rpc.hpp"

namespace jsonrpc_server::detail {

namespace asio = boost::asio;
namespace json = orvik_proto::json;

namespace {

// Turns request text into calls and reply text: process() splits a body into single calls, call()
// parses each one and runs its entry from the shared method table. A subscribe call returns no
// text; its answer goes through PendingSubscription into the connection's Outbox, ahead of the
// notifications that SubscriptionSink queues there. Coroutines that must wait are parked in lists
// guarded by the owner's mutex and are woken after that mutex is released. Closing a connection
// closes its sinks first, then the outbox.
constexpr std::string_view kChannelClosed = "The connection channel is closed";
constexpr std::string_view kPeerClosed = "The remote peer closed the connection";
constexpr std::string_view kTooManySubscriptions = "Too many subscriptions on the connection";
// Subscription ids stay exact in a JavaScript number.
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << 53) - 1;
// Calls of a batch run between two turns given to the other tasks of the worker.
constexpr std::size_t kBatchTurn = 64;
// An id that no subscription has.
constexpr std::uint64_t kNoSubscription = ~std::uint64_t{0};

// Parks the calling coroutine in `list` unless `ready()` holds; `ready` is judged under `m`, so a wake-up between
// the caller's check and the parking is not lost. The caller re-checks its condition afterwards.
template <class Ready>
asio::awaitable<void> park(std::mutex& m, Waiters& list, Ready ready) {
  // async_initiate suspends the coroutine and passes its continuation in as handler; invoking that
  // handler resumes it.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        std::unique_lock lk(m);
        auto ex = asio::get_associated_executor(handler);
        if (ready()) {
          // The condition came true after the caller looked, so nothing is parked. The handler is
          // posted, not called, so the coroutine is not resumed from inside its own initiation.
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        // A waiter only posts to the coroutine's own executor, so the waking thread does not run
        // the coroutine inline. It can be called once, since the call moves the handler out.
        list.emplace_back([ex, h = std::move(handler)]() mutable { asio::post(ex, std::move(h)); });
      },
      asio::use_awaitable);
}

// The first parked coroutine of `list` (empty when none), out of the list. One message taken from a full queue
// makes room for one: waking every waiting sender would have all but one park again, for every message (with
// a thousand subscriptions on a connection that is most of the server's work).
std::move_only_function<void()> take_one(Waiters& list) {
  // The caller holds the mutex that guards the list and runs the returned function after
  // unlocking.
  if (list.empty()) return {};
  auto w = std::move(list.front());
  list.pop_front();
  return w;
}

// The text is JSON with its own quotes, because it becomes the raw data member of an error.
std::string limit_data(std::size_t limit) { return "\"Exceeded max limit of " + std::to_string(limit) + "\""; }

}  // namespace

// Runs the waiters in the order they parked. Callers swap the list out under their mutex first, so
// no waiter is run twice.
void wake_all(Waiters&& waiters) {
  for (auto& w : waiters) w();
}

// Sets the flag and empties the list in one locked step: a waiter is either in the swapped list or
// sees the flag before it parks. A second call wakes nobody.
void Latch::set() {
  Waiters w;
  {
    std::lock_guard lk(m_);
    set_ = true;
    w.swap(waiters_);
  }
  wake_all(std::move(w));
}

bool Latch::is_set() const {
  std::lock_guard lk(m_);
  return set_;
}

// The lambda reads set_ directly because park() already holds m_ at that point; is_set() would
// lock the same mutex again.
asio::awaitable<void> Latch::wait() {
  while (!is_set()) co_await park(m_, waiters_, [this] { return set_; });
}

// Appends to the normal queue and waits while it holds capacity_ messages. Only the count makes it
// wait; the byte total matters to full() alone. False means the outbox is closed and the message
// is dropped.
asio::awaitable<bool> Outbox::push(std::string msg, bool notify) {
  for (;;) {
    std::unique_lock lk(m_);
    if (closed_) co_return false;
    if (queue_.size() < capacity_) {
      // Taken before the move, since msg no longer has a reliable size when on_bytes_ is called.
      const auto size = static_cast<std::int64_t>(msg.size());
      bytes_ += msg.size();
      queue_.push_back(std::move(msg));
      Waiters w;
      w.swap(receivers_);
      // The callbacks run unlocked, so one that calls back into the outbox, for instance full(),
      // does not deadlock.
      lk.unlock();
      if (on_bytes_) on_bytes_(size);
      wake_all(std::move(w));
      if (notify && notify_) notify_();
      co_return true;
    }
    // park() takes the same mutex, so it is released here. After waking, the loop tests again, as
    // another sender may have used the room.
    lk.unlock();
    co_await park(m_, senders_, [this] { return closed_ || queue_.size() < capacity_; });
  }
}

// Queues an answer ahead of the normal messages without waiting or testing the capacity, so the
// urgent queue can grow past it. Callers that must hold back await urgent_room() first. False
// means closed.
bool Outbox::push_now(std::string msg) {
  Waiters w;
  const auto size = static_cast<std::int64_t>(msg.size());
  {
    std::lock_guard lk(m_);
    if (closed_) return false;
    bytes_ += msg.size();
    urgent_.push_back(std::move(msg));
    w.swap(receivers_);
  }
  if (on_bytes_) on_bytes_(size);
  wake_all(std::move(w));
  if (notify_) notify_();
  return true;
}

// Waits until fewer than capacity_ urgent answers are queued, or the outbox closes. It reserves
// nothing: several callers released together may each push and pass the limit.
asio::awaitable<void> Outbox::urgent_room() {
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (closed_ || urgent_.size() < capacity_) co_return;
    }
    co_await park(m_, urgent_senders_, [this] { return closed_ || urgent_.size() < capacity_; });
  }
}

// One limit reached is enough. With a byte limit of 100, a single queued message of 120 bytes
// gives true, although push() would still accept more.
bool Outbox::full() const {
  std::lock_guard lk(m_);
  return queue_.size() >= capacity_ || urgent_.size() >= capacity_ || bytes_ >= byte_limit_;
}

// Needs m_ held and q not empty. It collects the waiters to wake in woken, for the caller to run
// after unlocking.
std::string Outbox::take(std::deque<std::string>& q, Waiters& woken) {
  std::string msg = std::move(q.front());
  q.pop_front();
  bytes_ -= msg.size();
  // All waiters of urgent_room() are released, because one that leaves it may push nothing; waking
  // just one could leave the rest parked beside free room.
  if (&q == &urgent_) {
    woken.swap(urgent_senders_);
  } else if (auto sender = take_one(senders_)) {
    woken.push_back(std::move(sender));
  }
  return msg;
}

// Waits for the next message, urgent ones first. It gives nullopt only when the outbox is closed,
// and close() has by then discarded what was queued.
asio::awaitable<std::optional<std::string>> Outbox::pop() {
  for (;;) {
    std::unique_lock lk(m_);
    if (!urgent_.empty() || !queue_.empty()) {
      Waiters woken;
      std::string msg = take(urgent_.empty() ? queue_ : urgent_, woken);
      lk.unlock();
      // on_bytes_ receives changes, not totals: a message of 120 bytes reports +120 when queued
      // and -120 here.
      if (on_bytes_) on_bytes_(-static_cast<std::int64_t>(msg.size()));
      wake_all(std::move(woken));
      co_return msg;
    }
    if (closed_) co_return std::nullopt;
    lk.unlock();
    co_await park(m_, receivers_, [this] { return closed_ || !queue_.empty() || !urgent_.empty(); });
  }
}

// Takes a message without waiting; nullopt means empty, whether closed or not. With report false,
// on_bytes_ is not told, although bytes_ has already gone down.
std::optional<std::string> Outbox::try_pop(bool report) {
  std::unique_lock lk(m_);
  if (urgent_.empty() && queue_.empty()) return std::nullopt;
  Waiters woken;
  std::string msg = take(urgent_.empty() ? queue_ : urgent_, woken);
  lk.unlock();
  if (report && on_bytes_) on_bytes_(-static_cast<std::int64_t>(msg.size()));
  wake_all(std::move(woken));
  return msg;
}

void Outbox::close() {
  Waiters s, u, r;
  // The messages are swapped into locals so that their memory is freed after the lock is released.
  std::deque<std::string> dropped_urgent, dropped;
  std::size_t bytes = 0;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    dropped_urgent.swap(urgent_);
    dropped.swap(queue_);
    // Zeroing the total here makes a second close() report nothing.
    bytes = std::exchange(bytes_, 0);
    s.swap(senders_);
    u.swap(urgent_senders_);
    r.swap(receivers_);
  }
  if (on_bytes_ && bytes > 0) on_bytes_(-static_cast<std::int64_t>(bytes));
  wake_all(std::move(s));
  wake_all(std::move(u));
  wake_all(std::move(r));
}

bool Outbox::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

// Only a websocket connection gets an outbox. Otherwise outbox_ stays null, which
// open_subscription(), answer_now() and close() test for.
Connection::Connection(std::shared_ptr<const rpc::Methods> methods, const ServerSettings& settings, bool websocket)
    : methods_(std::move(methods)),
      settings_(settings),
      websocket_(websocket),
      outbox_(websocket ? std::make_shared<Outbox>(settings.message_buffer, settings.max_response_body) : nullptr),
      rng_(std::random_device{}()) {}

// A sink shares its state and can outlive the connection; closing here is how it learns of the
// end.
Connection::~Connection() { close(); }

// The first call takes the subscriptions out under the lock; later calls return at once. Sinks are
// closed unlocked and before the outbox, so a sender released by the outbox finds its subscription
// closed too.
void Connection::close() {
  decltype(subscriptions_) subs;
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    closed_ = true;
    subs.swap(subscriptions_);
  }
  for (auto& [id, s] : subs) s->close();
  if (outbox_) outbox_->close();
}

bool Connection::is_closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

std::size_t Connection::subscription_count() const {
  std::lock_guard lk(m_);
  return subscriptions_.size();
}

// The closed test, the limit and the insertion share one lock, so concurrent calls cannot pass the
// limit. accept() compares the error text with kTooManySubscriptions, so both must keep using that
// constant.
std::expected<std::shared_ptr<rpc::detail::SinkState>, std::string> Connection::open_subscription(
    const std::string& name) {
  std::lock_guard lk(m_);
  if (closed_ || !outbox_) return std::unexpected(std::string(kPeerClosed));
  if (subscriptions_.size() >= settings_.max_subscriptions_per_connection)
    return std::unexpected(std::string(kTooManySubscriptions));
  std::uint64_t id;
  // Draws again while the id is in use, which makes it unique within this connection only.
  do id = rng_() & kIdMask;
  while (subscriptions_.contains(id));
  auto s = std::make_shared<rpc::detail::SinkState>();
  // The sink refers to the outbox weakly and must lock it before each send.
  s->outbox = outbox_;
  s->id = id;
  s->subscription = name;
  // Built once, so a notification only adds its result and two braces. For name sub_x and id 7 it
  // is {"jsonrpc":"2.0","method":"sub_x","params":{"subscription":7,"result":
  s->notification_prefix = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::Writer::append_string(s->notification_prefix, name);
  s->notification_prefix += ",\"params\":{\"subscription\":" + std::to_string(id) + ",\"result\":";
  subscriptions_.emplace(id, s);
  return s;
}

// Returns false for an unknown id and also for one opened under another subscription name, which
// stays open.
bool Connection::unsubscribe(std::string_view name, std::uint64_t id) {
  std::shared_ptr<rpc::detail::SinkState> s;
  {
    std::lock_guard lk(m_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->subscription != name) return false;
    s = std::move(it->second);
    subscriptions_.erase(it);
  }
  s->close();
  return true;
}

bool Connection::answer_now(std::string reply) { return outbox_ && outbox_->push_now(std::move(reply)); }

std::string Connection::response_too_big(const json::RpcId& id) const {
  return json::rpc_error(id, rpc::kResponseTooBig, "Response is too big", limit_data(settings_.max_response_body));
}

// Replaces an oversized reply with an error under the same id; that error is not measured again.
std::string Connection::fit(std::string reply, const json::RpcId& id) const {
  if (reply.size() <= settings_.max_response_body) return reply;
  return response_too_big(id);
}

std::string Connection::error_reply(const json::RpcId& id, const rpc::ErrorObject& e) const {
  std::optional<std::string_view> data;
  // A view into e, which outlives its use here.
  if (e.data_json) data = *e.data_json;
  return fit(json::rpc_error(id, e.code, e.message, data), id);
}

// The id is null because none has been read from such a body.
std::string Connection::too_big_reply() const {
  return json::rpc_error(json::RpcId::null(), rpc::kRequestTooBig, "Request is too big",
                         limit_data(settings_.max_request_body));
}

namespace {

std::string parse_error() { return json::rpc_error(json::RpcId::null(), rpc::kParseError, "Parse error"); }

std::string invalid_request(const json::RpcId& id) {
  return json::rpc_error(id, rpc::kInvalidRequest, "Invalid request");
}

// The subscription id of an unsubscribe call: [id] or id, a number or a string of digits.
std::optional<std::uint64_t> subscription_id(std::optional<std::string_view> params) {
  if (!params) return std::nullopt;
  json::Reader r(*params);
  json::Type t;
  if (!r.peek(t)) return std::nullopt;
  // Only the first element counts: [5, 9] gives 5, and an empty array gives nullopt.
  if (t == json::Type::Array) {
    bool more = false;
    if (!r.begin_array() || !r.next_element(more) || !more || !r.peek(t)) return std::nullopt;
  }
  if (t == json::Type::Number) {
    json::Number n;
    if (!r.read_number(n) || n.kind != json::Number::Kind::Unsigned) return std::nullopt;
    return n.u;
  }
  if (t == json::Type::String) {
    std::string_view s;
    if (!r.read_string(s) || s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    bool in_range = true;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // After an overflow the digits are still checked, so a stray letter stays an invalid id. For
      // "18446744073709551616" the last addition, 18446744073709551610 + 6, overflows and the
      // result is kNoSubscription.
      if (in_range && __builtin_mul_overflow(v, 10, &v)) in_range = false;
      if (in_range && __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) in_range = false;
    }
    // Beyond 64 bits: an id no subscription has (ids stay below 2^53).
    return in_range ? v : kNoSubscription;
  }
  return std::nullopt;
}

}  // namespace

// A batch runs its calls one after another, in order. nullopt means there is nothing to send from
// here. The body must stay alive until the coroutine ends, as calls work on views into it.
asio::awaitable<std::optional<std::string>> Connection::process(std::string_view body) {
  json::Reader r(body);
  json::Type t;
  if (!r.peek(t)) co_return parse_error();
  if (t != json::Type::Array) co_return co_await call(body);

  // The whole batch is read before any call runs (a malformed element makes it a parse error), counting only:
  // the calls are taken from the text again, so a body of many small elements holds nothing per element.
  std::size_t count = 0;
  bool more = false;
  std::string_view raw;
  if (r.begin_array()) {
    while (r.next_element(more) && more) {
      if (!r.raw_value(raw)) break;
      ++count;
    }
  }
  // Tested before the count, so a malformed array is a parse error even when no element was read.
  if (!r.ok() || !r.finish()) co_return parse_error();
  if (count == 0) co_return invalid_request(json::RpcId::null());

  json::Reader items(body);  // read once already: cannot fail
  if (!items.begin_array()) co_return parse_error();
  std::string out = "[";
  bool any = false;
  for (std::size_t k = 0; k < count; ++k) {
    if (!items.next_element(more) || !more || !items.raw_value(raw)) co_return parse_error();
    std::optional<std::string> reply = co_await call(raw);
    // Calls that complete without waiting would hold the worker for the whole batch: give the other tasks a
    // turn now and then.
    if ((k + 1) % kBatchTurn == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!reply) continue;
    // The comma depends on earlier replies, not on k: a notification followed by a call must give
    // one element without a leading comma.
    if (any) out += ',';
    out += *reply;
    any = true;
    // Past the limit the answer is known: the rest of the batch neither runs nor takes memory.
    if (out.size() + 1 > settings_.max_response_body) co_return response_too_big(json::RpcId::null());
  }
  // A batch that produced no reply is answered with nothing, not with an empty array.
  if (!any) co_return std::nullopt;
  out += ']';
  co_return fit(std::move(out), json::RpcId::null());
}

// Reads the members in whatever order they come, then validates, then runs the entry. nullopt
// means no reply text: a notification, or a subscribe call answered through the outbox.
asio::awaitable<std::optional<std::string>> Connection::call(std::string_view text) {
  json::Reader r(text);
  json::Type t;
  if (!r.peek(t)) co_return parse_error();
  if (t != json::Type::Object) {
    // Well-formed JSON that is no object, such as 5, is an invalid request; broken text is a parse
    // error.
    if (r.skip_value() && r.finish()) co_return invalid_request(json::RpcId::null());
    co_return parse_error();
  }

  json::RpcId id;
  // A member of the wrong type only sets bad and reading goes on, so a syntax error further along
  // still wins as a parse error.
  bool has_id = false, bad = false, version_ok = false, has_method = false;
  std::string method;
  // A view into text, which must therefore outlive the awaited handler.
  std::optional<std::string_view> params;
  bool more = false;
  std::string_view key;
  if (r.begin_object()) {
    while (r.next_member(more, key) && more) {
      json::Type vt;
      if (!r.peek(vt)) break;
      if (key == "jsonrpc") {
        std::string_view v;
        if (vt != json::Type::String) {
          bad = true;
          if (!r.skip_value()) break;
        } else {
          if (!r.read_string(v)) break;
          version_ok = v == "2.0";
        }
      } else if (key == "method") {
        std::string_view v;
        if (vt != json::Type::String) {
          bad = true;
          if (!r.skip_value()) break;
        } else {
          if (!r.read_string(v)) break;
          method.assign(v);
          has_method = true;
        }
      } else if (key == "params") {
        std::string_view raw;
        if (!r.raw_value(raw)) break;
        // An explicit null counts as absent params.
        if (raw == "null")
          params.reset();
        else
          params = raw;
      } else if (key == "id") {
        // Set for a null id as well: such a call is answered, while one without the member is a
        // notification.
        has_id = true;
        if (vt == json::Type::Null) {
          if (!r.read_null()) break;
          id = json::RpcId::null();
        } else if (vt == json::Type::Number) {
          json::Number n;
          if (!r.read_number(n)) break;
          if (n.kind == json::Number::Kind::Unsigned)
            id = json::RpcId::of(n.u);
          else
            bad = true;
        } else if (vt == json::Type::String) {
          std::string_view v;
          if (!r.read_string(v)) break;
          id = json::RpcId::of(std::string(v));
        } else {
          bad = true;
          if (!r.skip_value()) break;
        }
      } else if (!r.skip_value()) {
        break;
      }
    }
  }
  if (!r.ok() || !r.finish()) co_return parse_error();
  // The wrong member may be the id itself, so the reply carries null.
  if (bad) co_return invalid_request(json::RpcId::null());
  // Answered even without an id, unlike an unknown method, which a notification passes over in
  // silence.
  if (!version_ok || !has_method) co_return invalid_request(id);

  const rpc::Entry* entry = methods_->find(method);
  if (entry == nullptr) {
    if (!has_id) co_return std::nullopt;
    co_return json::rpc_error(id, rpc::kMethodNotFound, "Method not found");
  }
  switch (entry->kind) {
    case rpc::Entry::Kind::Method: {
      // A notification still runs the method; only its outcome is dropped.
      rpc::MethodResult res = co_await entry->method(params);
      if (!has_id) co_return std::nullopt;
      if (!res) co_return error_reply(id, res.error());
      co_return fit(json::rpc_result_raw(id, *res), id);
    }
    case rpc::Entry::Kind::Subscribe: {
      // Without an id there is no answer to carry the subscription id, so nothing is opened.
      if (!has_id) co_return std::nullopt;
      if (!websocket_) co_return error_reply(id, rpc::ErrorObject::internal_error());
      // Each subscribe call queues one answer ahead of the other messages: the calls wait while such answers
      // fill the queue (a batch may hold any number of them).
      co_await outbox_->urgent_room();
      // Refuses before the handler starts. open_subscription() checks again under its lock, since
      // the count may change in between.
      if (subscription_count() >= settings_.max_subscriptions_per_connection)
        co_return error_reply(id, rpc::ErrorObject{rpc::kTooManySubscriptions, std::string(kTooManySubscriptions),
                                                   limit_data(settings_.max_subscriptions_per_connection)});
      auto pending = std::make_shared<rpc::detail::PendingState>();
      // Weak, so a handler that holds the pending call does not keep the connection alive.
      pending->conn = weak_from_this();
      pending->id = id;
      pending->subscription = entry->subscription;
      rpc::PendingSubscription call(std::move(pending));
      co_await entry->subscribe(std::move(call), params);
      co_return std::nullopt;
    }
    case rpc::Entry::Kind::Unsubscribe: {
      if (!has_id) co_return std::nullopt;
      if (!websocket_) co_return error_reply(id, rpc::ErrorObject::internal_error());
      auto sub = subscription_id(params);
      if (!sub) co_return error_reply(id, rpc::ErrorObject::invalid_params("Invalid subscription ID"));
      // An unknown id is a normal result of false, not an error.
      co_return json::rpc_result_raw(id, unsubscribe(entry->subscription, *sub) ? "true" : "false");
    }
  }
  co_return std::nullopt;
}

}  // namespace jsonrpc_server::detail

namespace jsonrpc_server::rpc {

namespace json = orvik_proto::json;

// The flag goes first, so a coroutine released by the latch already sees is_closed() as true.
void detail::SinkState::close() {
  closed.store(true);
  closed_latch.set();
}

// Waits while the queue is full. result_json must be complete JSON, as it is spliced in unescaped.
boost::asio::awaitable<std::expected<void, std::string>> SubscriptionSink::send(std::string result_json) {
  auto outbox = state_->outbox.lock();
  if (state_->closed.load() || !outbox) co_return std::unexpected(std::string(jsonrpc_server::detail::kChannelClosed));
  std::string msg;
  // The extra 2 are the braces that close params and the message.
  msg.reserve(state_->notification_prefix.size() + result_json.size() + 2);
  msg += state_->notification_prefix;
  msg += result_json;
  msg += "}}";
  if (!co_await outbox->push(std::move(msg)))
    co_return std::unexpected(std::string(jsonrpc_server::detail::kChannelClosed));
  co_return std::expected<void, std::string>{};
}

bool SubscriptionSink::is_closed() const { return state_->closed.load(); }

boost::asio::awaitable<void> SubscriptionSink::closed() { co_await state_->closed_latch.wait(); }

std::uint64_t SubscriptionSink::id() const { return state_->id; }

// A handler that drops the call unanswered still gives the client an error. A moved-from object
// has no state and does nothing.
PendingSubscription::~PendingSubscription() {
  if (state_ && !state_->answered.load()) reject(ErrorObject::internal_error());
}

// The exchange lets only one of accept() and reject() answer. The id is queued as urgent before
// the sink is returned, so it precedes the notifications.
std::expected<SubscriptionSink, std::string> PendingSubscription::accept() {
  if (!state_ || state_->answered.exchange(true)) return std::unexpected(std::string("Already answered"));
  auto conn = state_->conn.lock();
  if (!conn) return std::unexpected(std::string(jsonrpc_server::detail::kPeerClosed));
  auto sink = conn->open_subscription(state_->subscription);
  if (!sink) {
    // The other error means the connection is closed, with nobody left to answer.
    if (sink.error() == jsonrpc_server::detail::kTooManySubscriptions)
      conn->answer_now(conn->error_reply(
          state_->id, ErrorObject{kTooManySubscriptions, sink.error(),
                                  jsonrpc_server::detail::limit_data(conn->settings().max_subscriptions_per_connection)}));
    return std::unexpected(std::move(sink.error()));
  }
  // The outbox closed after the subscription was opened, so the registration is undone.
  if (!conn->answer_now(json::rpc_result_raw(state_->id, std::to_string((*sink)->id)))) {
    conn->unsubscribe(state_->subscription, (*sink)->id);
    return std::unexpected(std::string(jsonrpc_server::detail::kPeerClosed));
  }
  return SubscriptionSink(std::move(*sink));
}

// Does nothing once answered, so the destructor may follow an explicit reject.
void PendingSubscription::reject(ErrorObject e) {
  if (!state_ || state_->answered.exchange(true)) return;
  if (auto conn = state_->conn.lock()) conn->answer_now(conn->error_reply(state_->id, e));
}

}  // namespace jsonrpc_server::rpc
