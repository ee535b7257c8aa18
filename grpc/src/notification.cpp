/*
 * Streams robot events and script events to clients as protobuf messages. Both stream operations
 * work alike: subscribe, open the reply stream, then loop over checking for cancellation,
 * receiving an event, mapping it and sending the result. The mapping functions are pure and decide
 * what a client sees; where one returns nullopt the event is skipped and the stream goes on. A
 * stream ends when the call is cancelled, the event source closes or a send fails.
 */
#include "notification.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <type_traits>

#include "controller/event/event_async.hpp"
#include "log_targets.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/broadcast_async.hpp"
#include "robotc/update.pb.h"
#include "util/log.hpp"

namespace orvik_grpc::pcs {

namespace {

namespace asio = boost::asio;
namespace ev = controller::event::ev;
namespace fault = controller::event::fault;

// The arguments land in `type`, `sub_type`, `level` and `code`, in that order. `value` and
// `values` are left for the caller to fill.
robotc::NotificationItem item(int category, int source, int state, int code = 0) {
  robotc::NotificationItem i;
  i.set_type(category);
  i.set_sub_type(source);
  i.set_level(state);
  i.set_code(code);
  return i;
}

// Faults share type 1 and sub_type 3. The level is 3 unless the caller lowers it.
robotc::NotificationItem fault_item(int code, int state = 3) { return item(1, 3, state, code); }

// Derives the code from the position of the alternative in the `DriverFault` variant: index 3
// gives 1103, index 12 gives 1118 and index 20 gives 1132. Reordering the variant or inserting an
// alternative therefore changes the codes clients receive.
robotc::NotificationItem driver(const controller::event::DriverFault& f) {
  return std::visit(
      [](const auto& x) -> robotc::NotificationItem {
        using T = std::decay_t<decltype(x)>;
        // Joint faults carry the joint; the codes run 1100..1110, 1117..1123, 1130..1133.
        constexpr int index = static_cast<int>(
            controller::event::DriverFault(std::in_place_type<T>).index());
        // Tested before the index ranges because this fault also sends its temperature, as the
        // second value after the joint.
        if constexpr (std::is_same_v<T, fault::JointHighTemp>) {
          auto i = fault_item(1105);
          i.add_values(static_cast<double>(x.j));
          i.add_values(x.temperature);
          return i;
        } else if constexpr (index <= 10) {
          // An unstable CAN connection is the one driver fault sent with level 2.
          auto i = fault_item(1100 + index, std::is_same_v<T, fault::JointCanUnstable> ? 2 : 3);
          i.add_values(static_cast<double>(x.j));
          return i;
        } else if constexpr (index <= 17) {
          return fault_item(1117 + index - 11);
        } else {
          return fault_item(1130 + index - 18);
        }
      },
      f);
}

}  // namespace

// The type of the event selects the branch at compile time. Type 0 items report robot state, type
// 1 faults and type 2 buttons.
std::optional<robotc::NotificationItem> notification(const controller::event::Event& e) {
  return std::visit(
      [](const auto& x) -> std::optional<robotc::NotificationItem> {
        using T = std::decay_t<decltype(x)>;
        // Both kinds of stop produce the same item, so a client cannot tell them apart.
        if constexpr (std::is_same_v<T, ev::Estop> || std::is_same_v<T, ev::HardEstop>) {
          return item(0, 1, 0);
        } else if constexpr (std::is_same_v<T, ev::HardEstopLock>) {
          return fault_item(1011);
        } else if constexpr (std::is_same_v<T, ev::RobotStateChange>) {
          return item(0, 0, static_cast<int>(x.state));
        } else if constexpr (std::is_same_v<T, ev::Button>) {
          int source = 0;
          // Device 11 is source 4 whatever its pin. Device 12 gives source 5 for pin 0 and 6 for
          // pin 1; other buttons are not reported.
          if (x.button.device == 11) {
            source = 4;
          } else if (x.button.device == 12 && x.button.pin <= 1) {
            source = 5 + static_cast<int>(x.button.pin);
          } else {
            return std::nullopt;
          }
          int state = 0;
          int count = 0;
          switch (x.status.state) {
            case 1: state = 1; break;
            case 2: state = 2; break;
            case 3:
              // State 3 carries a count in `time`. A count of 1 is sent as state 3 with value 0,
              // while a count of 4 is sent as state 4 with value 4.
              if (x.status.time == 1) {
                state = 3;
              } else {
                state = 4;
                count = static_cast<int>(x.status.time);
              }
              break;
            // An unknown button state is still sent, as state 0 with value 0.
            default: break;
          }
          auto i = item(2, source, state);
          i.set_value(count);
          return i;
        } else if constexpr (std::is_same_v<T, ev::ErrDriver>) {
          return driver(x.fault);
        } else if constexpr (std::is_same_v<T, ev::ErrReachJointLimit>) {
          auto i = fault_item(1008);
          // The event counts joints from 0 and the client from 1, so index 0 is sent as 1. The
          // collision and speed faults below shift theirs the same way, whereas `driver` passes
          // `x.j` on unshifted.
          i.add_values(x.index + 1.0);
          i.add_values(x.pose);
          return i;
        } else if constexpr (std::is_same_v<T, ev::ErrCollisionDetected>) {
          auto i = fault_item(1009);
          i.add_values(x.index + 1.0);
          i.add_values(x.diff);
          return i;
        } else if constexpr (std::is_same_v<T, ev::ErrJointVExceed>) {
          auto i = fault_item(1007);
          i.add_values(x.index + 1.0);
          i.add_values(x.target);
          i.add_values(x.max);
          return i;
        } else if constexpr (std::is_same_v<T, ev::ErrTrajector>) {
          auto i = fault_item(1140);
          i.add_values(static_cast<double>(x.code));
          return i;
        } else {
          // Further event types have no notification; the sender skips them.
          return std::nullopt;
        }
      },
      e);
}

namespace {

/// Logs a stream's last line when its operation ends, however it ends (a cancellation that came while the
/// operation was not waiting ends it at its next wait, by an exception).
class LastLine {
 public:
  // Keeps only the pointer, so the text has to outlive the object; both users pass string
  // literals.
  explicit LastLine(const char* text) noexcept : text_(text) {}
  ~LastLine() { util::log::warn(kPcsTarget, "{}", text_); }
  // A copy would log the line a second time from its own destructor.
  LastLine(const LastLine&) = delete;
  LastLine& operator=(const LastLine&) = delete;

 private:
  const char* text_;
};

/// Whether the call was cancelled (its client went away), also when that happened while the operation was not
/// waiting: the cancellation then reached no wait, and the next one would never end.
asio::awaitable<bool> call_cancelled() {
  // Reads the state of the running coroutine without waiting for anything, so it can be asked on
  // each pass of a loop.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Operation register_notification(GRpcServer srv) {
  return [srv](Call& call) -> asio::awaitable<Outcome> {
    auto rc = velmar::get(srv.simu);
    if (!rc) co_return Outcome::fail({});
    // Listening starts before the stream is opened, so an event raised in between is already
    // waiting in `rx`.
    auto rx = (*rc)->listen_event();
    call.begin();
    // Created after the robot lookup: a call that ends for want of a robot logs no exit line.
    const LastLine last("pcs notice exit");
    robotc::Notification n;
    for (;;) {
      if (co_await call_cancelled()) break;
      auto e = co_await controller::event::recv(rx);
      if (!e) {
        using Kind = controller::event::RecvError::Kind;
        // The receiver fell behind and some events were overwritten. They are lost to this client,
        // but the stream continues with the next one still held.
        if (e.error().kind == Kind::Lagged) continue;
        // Closed: the robot's events ended; Empty: the call was cancelled (the client went away).
        break;
      }
      auto i = notification(**e);
      if (!i) continue;
      // The same message is reused for each event. Without clearing it, every send would repeat
      // the items sent before.
      n.Clear();
      *n.add_items() = std::move(*i);
      if (!co_await call.send(n)) {
        util::log::warn(kPcsTarget, "pcs notice send err: Closed");
        break;
      }
    }
    co_return Outcome::fail({});
  };
}

namespace {

/// The task state as script events number it.
int task_state_code(orvik::task::TaskState s) {
  // The two numberings differ, so the value must not be passed through: SUCCESS is 3 in the task
  // and 6 here, FAIL is 5 there and 3 here. An interruption in progress is still reported as
  // running.
  switch (static_cast<int>(s)) {
    case 1: return 1;   // RUNNING
    case 2: return 2;   // PAUSE
    case 3: return 6;   // SUCCESS
    case 4: return 4;   // INTERRUPT
    case 5: return 3;   // FAIL
    case 11: return 5;  // BEGIN
    case 14: return 1;  // INTERRUPTING
    default: return 0;  // NONE, WAIT and the rest
  }
}

// Shared by both `lua_event` overloads. Kinds 0, 1 and 3 come from task events, 4 to 7 from
// prompts.
robotc::LuaEvent lua_item(int kind, const std::string& text) {
  robotc::LuaEvent e;
  e.set_kind(kind);
  e.set_text(text);
  return e;
}

}  // namespace

std::optional<robotc::LuaEvent> lua_event(const task::event::Event& e) {
  namespace tev = task::event::ev;
  return std::visit(
      [](const auto& x) -> std::optional<robotc::LuaEvent> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, tev::StateChange>) {
          // Events with id 0 are dropped, here and in the two branches below.
          if (x.event_id == 0) return std::nullopt;
          auto i = lua_item(1, x.msg);
          i.set_code(task_state_code(x.state));
          // A state change puts its event id in `index`, whereas the other two branches put it in
          // `id`; a loop count needs `index` for the count itself.
          i.set_index(static_cast<std::int32_t>(x.event_id));
          return i;
        } else if constexpr (std::is_same_v<T, tev::LoopCount>) {
          if (x.event_id == 0) return std::nullopt;
          auto i = lua_item(3, x.msg);
          i.set_id(static_cast<std::int32_t>(x.event_id));
          i.set_index(static_cast<std::int32_t>(x.loop_count));
          return i;
        } else if constexpr (std::is_same_v<T, tev::BlockState>) {
          if (x.event_id == 0) return std::nullopt;
          // An absent block is sent as an empty text rather than being skipped.
          auto i = lua_item(0, x.block ? *x.block : std::string());
          i.set_id(static_cast<std::int32_t>(x.event_id));
          // Only the two final states are told apart, failure as 3 and success as 2. Everything
          // else counts as 1.
          i.set_state(x.state == orvik::task::FAIL ? 3 : x.state == orvik::task::SUCCESS ? 2 : 1);
          return i;
        } else {
          return std::nullopt;
        }
      },
      e);
}

// Every prompt yields an event, so unlike the task overload there is no optional to check.
robotc::LuaEvent lua_event(const velmar::tool::interaction::Event& e) {
  namespace iev = velmar::tool::interaction::ev;
  return std::visit(
      [](const auto& x) -> robotc::LuaEvent {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, iev::Alert>) {
          return lua_item(4, x.msg);
        } else if constexpr (std::is_same_v<T, iev::Confirm>) {
          return lua_item(5, x.msg);
        } else if constexpr (std::is_same_v<T, iev::Input>) {
          return lua_item(6, x.msg);
        } else {
          // This branch takes whatever is not one of the three types above. A new alternative of
          // the variant would land here too, and would not compile without `options` and `num`.
          auto i = lua_item(7, x.msg);
          for (const auto& [key, value] : x.options) {
            auto* o = i.add_params();
            o->set_key(key);
            o->set_value(value);
          }
          i.set_index(static_cast<std::int32_t>(x.num));
          return i;
        }
      },
      e);
}

// Takes no `GRpcServer`: the events come from the process-wide tool, so a client receives the same
// stream whichever side it asked.
Operation register_lua_event() {
  return [](Call& call) -> asio::awaitable<Outcome> {
    using namespace boost::asio::experimental::awaitable_operators;
    velmar::tool::Tool* tool = velmar::get_tool();
    if (tool == nullptr || !tool->interaction) co_return Outcome::fail({});
    // Both subscriptions are made before the stream opens, so events raised from here on wait in
    // their receivers.
    task::event::Receiver tasks = tool->task.subscribe();
    auto prompts = tool->interaction->subscribe_event();
    call.begin();
    const LastLine last("lua event exit.");
    robotc::LuaEvent item;
    for (;;) {
      if (co_await call_cancelled()) break;
      // The task event is taken first when both receivers hold one. A value is taken only once it is there: of
      // two receives raced against each other, the loser may already have taken its value, which the race drops.
      std::optional<robotc::LuaEvent> mapped;
      std::optional<util::broadcast::RecvError::Kind> failed;
      bool got = false;
      // Works for both receivers, with overload resolution picking the matching `lua_event`. Once
      // `got` is set the second call returns at once, which leaves a waiting prompt in its
      // receiver for the next pass.
      const auto look = [&](auto& rx) {
        if (got) return;
        auto r = rx.try_recv();
        if (r) {
          mapped = lua_event(**r);
          // Set even when the event maps to nothing, since it was taken from the receiver. The
          // loop then looks again straight away instead of waiting.
          got = true;
        } else if (r.error().kind != util::broadcast::RecvError::Kind::Empty) {
          // A receive error also counts as a find, so it is handled below and not mistaken for an
          // empty receiver.
          failed = r.error().kind;
          got = true;
        }
      };
      look(tasks);
      look(prompts);
      // `ready` only waits and takes no value, so when one side finishes and the other is
      // cancelled, no event is lost.
      if (!got) {
        // Nothing yet: wait until either has something (a cancelled wait ends the loop at its check).
        (void)co_await (util::broadcast::ready(tasks) || util::broadcast::ready(prompts));
        continue;
      }
      // Lagging costs the missed events but keeps the stream open. Closing ends it, even if only
      // one of the two sources has closed.
      if (failed) {
        if (*failed == util::broadcast::RecvError::Kind::Lagged) {
          util::log::warn(kPcsTarget, "lua event full.");
          continue;
        }
        break;  // Closed: the services ended
      }
      if (!mapped) continue;
      // A false result means the client can no longer be reached, so the loop ends and both
      // subscriptions go with the coroutine.
      if (!co_await call.send(*mapped)) {
        util::log::warn(kPcsTarget, "lua evrent send err: Closed");
        break;
      }
    }
    co_return Outcome::fail({});
  };
}

}  // namespace orvik_grpc::pcs
