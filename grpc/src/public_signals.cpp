// The numbered signals of robotc.RobotController: the process-wide table that every front end shares.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>

#include "public_state_ops.hpp"

namespace orvik_grpc {

namespace {

namespace asio = boost::asio;
using velmar::tool::signal::Signal;
using velmar::tool::signal::Subscription;

std::uint8_t slot_of(std::int32_t index) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(index) & 0xFF); }

robotc::SignalResult result(std::int32_t index, std::int32_t value) {
  robotc::SignalResult r;
  r.set_index(index);
  r.set_value(value);
  r.set_ok(true);
  return r;
}

Reply<Signal*> table_of(const GRpcServer& srv) {
  auto robot = srv.robot();
  if (!robot) return std::unexpected(map_err(robot.error()));
  auto t = signal_table();
  if (!t) return std::unexpected(map_err(t.error()));
  return *t;
}

/// The subscriptions of one call, by signal; each leaves the table's waiter list when the call ends.
class Subscriptions {
 public:
  explicit Subscriptions(Signal& table) : table_(table) {}
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions() {
    for (auto& [slot, sub] : subs_) table_.unsubscribe(std::move(sub));
  }
  /// Subscribes to `slot` unless already subscribed; `notify` is told of each value queued.
  void add(std::uint8_t slot, const std::function<void()>& notify) {
    if (subs_.contains(slot)) return;
    Subscription sub = table_.subscribe_signal(slot);
    sub.set_notify(notify);
    subs_.emplace(slot, std::move(sub));
  }
  bool empty() const { return subs_.empty(); }
  /// The waiting value of the lowest signal that has one.
  std::optional<robotc::SignalValue> take() {
    for (auto& [slot, sub] : subs_) {
      if (auto v = sub.try_recv()) {
        robotc::SignalValue out;
        out.set_index(slot);
        out.set_value(*v);
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  Signal& table_;
  std::map<std::uint8_t, Subscription> subs_;
};

}  // namespace

AsyncReply<robotc::SignalResult> set_signal(GRpcServer srv, robotc::SignalValue req) {
  auto t = table_of(srv);
  if (!t) co_return std::unexpected(std::move(t.error()));
  (*t)->set_signal(slot_of(req.index()), req.value());
  co_return result(req.index(), req.value());
}

AsyncReply<robotc::SignalResult> get_signal(GRpcServer srv, robotc::SignalValue req) {
  auto t = table_of(srv);
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return result(req.index(), (*t)->get_signal(slot_of(req.index())));
}

AsyncReply<robotc::SignalResult> add_signal(GRpcServer srv, robotc::SignalValue req) {
  auto t = table_of(srv);
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return result(req.index(), (*t)->add_signal(slot_of(req.index()), req.value()));
}

Operation register_signals(GRpcServer srv) {
  return [srv = std::move(srv)](Call& call) -> asio::awaitable<Outcome> {
    auto t = table_of(srv);
    if (!t) co_return Outcome::fail(std::move(t.error()));
    // Setters tell the call through `pending` and a wake posted to its executor; the call rescans while
    // `pending` is set, so a value queued between a scan and the wait is not missed.
    const auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<asio::steady_timer>(executor);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    const std::function<void()> notify = [executor, w = std::weak_ptr(wake), pending] {
      pending->store(true);
      asio::post(executor, [w] {
        if (auto timer = w.lock()) timer->cancel();
      });
    };
    Subscriptions subs(**t);
    for (;;) {
      auto item = co_await call.next();
      if (!item || !*item) break;  // half-closed, or a request that does not decode: subscribing is over
      const auto* list = dynamic_cast<const robotc::SignalList*>(item->get());
      if (list == nullptr) continue;
      for (const std::int32_t index : list->indexes()) subs.add(slot_of(index), notify);
    }
    call.begin();  // the reply stream starts once the request stream has ended, with or without values
    if (subs.empty()) co_return Outcome{};  // nothing to wait on
    for (;;) {
      if (auto v = subs.take()) {
        if (!co_await call.send(*v)) break;
        continue;
      }
      if (pending->exchange(false)) continue;
      wake->expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Outcome{};
  };
}

}  // namespace orvik_grpc
