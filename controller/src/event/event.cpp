/*
 * Carries events from the code that raises them to subscribers in two stages. Eventer::send puts
 * an event into a bounded queue with try_send, and a detached thread takes events out one by one
 * and broadcasts them. Copies of an Eventer share one Hub, which holds the sending ends and the
 * drop count, while an EventReceiver owns its own subscription. The debug_text functions render
 * events and faults for the log lines along the way.
 */
#include "controller/event/event.hpp"

#include <fmt/format.h>

#include <atomic>

#include "controller/event/event_async.hpp"
#include "util/broadcast.hpp"
#include "util/broadcast_async.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"
#include "../cmd/short_text.hpp"

namespace controller::event {

namespace {
constexpr std::string_view kTarget = "controller::event";

// Joins lambdas into one callable so that std::visit picks one by the alternative's type.
// debug_text passes no catch-all, so a new Event alternative without its own lambda does not
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

using cmd::state::ShortText;
using cmd::state::format_short;

/// A double as the debug forms print it: shortest round trip, with ".0" when it would look like an integer.
struct Num {
  double v;
};
}  // namespace
}  // namespace controller::event

// Parsing is inherited from the double formatter, but format ignores whatever spec was parsed and
// always prints the shortest form.
template <>
struct fmt::formatter<controller::event::Num> : fmt::formatter<double> {
  template <class Ctx>
  auto format(controller::event::Num n, Ctx& ctx) const {
    char buf[64];
    const auto r = fmt::format_to_n(buf, sizeof buf, "{}", n.v);
    // r.size is the length the full text would have had, not what was written, so it is capped at
    // the buffer size.
    const std::string_view s(buf, std::min(r.size, sizeof buf));
    auto out = fmt::format_to(ctx.out(), "{}", s);
    // 3.0 is first printed as "3" and gets ".0", while "2.5" and "1e+20" stay as they are. The
    // letters i and n catch "inf" and "nan".
    if (s.find_first_of(".eEni") == std::string_view::npos) out = fmt::format_to(out, ".0");
    return out;
  }
};

namespace controller::event {

// Names are looked up by variant index, so kNames must list them in the order of the DriverFault
// alternatives. The static_assert checks only the count: two swapped names would compile and log
// the wrong fault.
ShortText debug_text(const DriverFault& f) noexcept {
  static constexpr std::string_view kNames[] = {
      "JointCanUnstable",  "JointLowVoltage",        "JointHighVoltage",  "JointMotorStop",     "JointShortCircuit",
      "JointHighTemp",     "JointMotorEncodefailed", "JointEncodefailed", "JointIcsError",      "JointPosCmdDiffExceed",
      "JointCanFail",      "FlangeCanFail",          "ClawCanFail",       "LedCanFail",         "EthercatFail",
      "EcboardLowVoltage", "EcboardHighVoltage",     "RobotIoPowerError", "FlangeCanUnstable",  "FlangeLowVoltage",
      "FlangeHighVoltage", "FlangeIoError"};
  static_assert(std::size(kNames) == std::variant_size_v<DriverFault>);
  const std::string_view name = kNames[f.index()];
  return std::visit(
      [&](const auto& v) -> ShortText {
        using T = std::decay_t<decltype(v)>;
        // Must come before the test for j: this fault has a j too, and the general branch would
        // lose its temperature. Joint 2 at 80 degrees gives "JointHighTemp { j: 2, temperature:
        // 80.0 }".
        if constexpr (std::is_same_v<T, fault::JointHighTemp>) {
          return format_short("{} {{ j: {}, temperature: {} }}", name, v.j, Num{v.temperature});
        } else if constexpr (requires { v.j; }) {
          return format_short("{} {{ j: {} }}", name, v.j);
        } else {
          return format_short("{}", name);
        }
      },
      f);
}

// Doubled braces in the formats print as single ones, so index 3 and pose 1 give
// "ErrReachJointLimit { index: 3, pose: 1.0 }". For ErrDriver the fault's text is a temporary that
// lives until the outer format_short has returned, so its view stays valid.
ShortText debug_text(const Event& e) noexcept {
  return std::visit(
      Overload{
          [](const ev::Empty&) { return format_short("Empty"); },
          [](const ev::Estop& x) { return format_short("Estop({})", status::name(x.reason)); },
          [](const ev::HardEstop&) { return format_short("HardEstop"); },
          [](const ev::HardEstopLock&) { return format_short("HardEstopLock"); },
          [](const ev::Stop& x) { return format_short("Stop {{ is_sys: {} }}", x.is_sys); },
          [](const ev::RobotStateChange& x) { return format_short("RobotStateChange({})", status::name(x.state)); },
          [](const ev::Button& x) {
            return format_short("Button {{ button: ButtonIndex {{ device: {}, pin: {} }}, status: ButtonStatus {{ "
                                "state: {}, time: {} }} }}",
                                x.button.device, x.button.pin, x.status.state, x.status.time);
          },
          [](const ev::ErrDriver& x) { return format_short("ErrDriver({})", debug_text(x.fault).view()); },
          [](const ev::ErrReachJointLimit& x) {
            return format_short("ErrReachJointLimit {{ index: {}, pose: {} }}", x.index, Num{x.pose});
          },
          [](const ev::ErrCollisionDetected& x) {
            return format_short("ErrCollisionDetected {{ index: {}, diff: {} }}", x.index, Num{x.diff});
          },
          [](const ev::ErrJointVExceed& x) {
            return format_short("ErrJointVExceed {{ index: {}, target: {}, max: {} }}", x.index, Num{x.target},
                                Num{x.max});
          },
          [](const ev::ErrTrajector& x) { return format_short("ErrTrajector({})", x.code); },
          [](const ev::ErrOtaFailed&) { return format_short("ErrOtaFailed"); }},
      e);
}

namespace detail {

// The event thread holds its own broadcast sender and not the Hub, so it does not keep the Hub
// alive. The queue's only sender, tx, goes away with the last Eventer that shares the Hub.
struct Hub {
  Hub(util::channel::Sender<Event> q, util::broadcast::Sender<Event> b) noexcept : tx(std::move(q)), bc(std::move(b)) {}
  util::channel::Sender<Event> tx;
  util::broadcast::Sender<Event> bc;
  std::atomic<std::uint64_t> dropped{0};
};

struct Subscription {
  util::broadcast::Receiver<Event> rx;
};

}  // namespace detail

namespace {
// Translates the broadcast library's result into this module's own type. Success moves the shared
// pointer, so the event itself is not copied; only Lagged carries a count of missed events.
std::expected<std::shared_ptr<const Event>, RecvError> map(
    std::expected<std::shared_ptr<const Event>, util::broadcast::RecvError> r) {
  if (r) return std::move(*r);
  using K = util::broadcast::RecvError::Kind;
  switch (r.error().kind) {
    case K::Empty: return std::unexpected(RecvError{RecvError::Kind::Empty, 0});
    case K::Lagged: return std::unexpected(RecvError{RecvError::Kind::Lagged, r.error().missed});
    case K::Closed: return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  }
  // Reached only if kind holds none of the three values. With no default label, compilers can warn
  // when an enumerator is added.
  return std::unexpected(RecvError{});
}
}  // namespace

// on_start runs on the new thread before the first event is taken out. Events sent meanwhile wait
// in the queue, and once it is full further ones are dropped and counted.
Eventer Eventer::create(std::move_only_function<void()> on_start) {
  auto [bc, first] = util::broadcast::channel<Event>(kEventQueue);
  (void)first;  // dropped at once: subscriptions come from get_receiver
  auto [tx, rx] = util::channel::bounded<Event>(kEventQueue);
  // bc = bc copies the broadcast sender, which leaves the original to be moved into the Hub below.
  // The lambda is mutable because its captures are used as non-const.
  util::thread::new_thread("ch_event", [rx = std::move(rx), bc = bc, on_start = std::move(on_start)]() mutable {
    // Calling an empty move_only_function is undefined, hence the test.
    if (on_start) on_start();
    for (;;) {
      auto e = rx.recv();
      if (!e) break;
      // A failed broadcast loses that event but not the thread: it is logged, not added to
      // dropped, and the loop goes on.
      if (auto r = bc.send(*e); !r) {
        util::log::warn(kTarget, "Failed to broadcast event: {}({})", util::broadcast::display(r.error()),
                        debug_text(*e).view());
      }
    }
    util::log::warn(kTarget, "rc event exit");
  }).detach();
  return Eventer(std::make_shared<detail::Hub>(std::move(tx), std::move(bc)));
}

Eventer::Eventer(std::shared_ptr<detail::Hub> h) noexcept : hub_(std::move(h)) {}
Eventer::Eventer(const Eventer&) noexcept = default;
// A moved-from Eventer has a null hub_, and send, get_receiver and dropped dereference it
// unchecked, so it may only be assigned to or destroyed.
Eventer::Eventer(Eventer&&) noexcept = default;
Eventer& Eventer::operator=(const Eventer&) noexcept = default;
Eventer& Eventer::operator=(Eventer&&) noexcept = default;
Eventer::~Eventer() = default;

void Eventer::send(const Event& e) noexcept {
  // Skips building the text when Info is off for this target.
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    util::log::info(kTarget, "rc event: {}.", debug_text(e).view());
  }
  // The caller gets no result: a failure shows only in the counter and the warning.
  if (auto r = hub_->tx.try_send(e); !r) {
    // Relaxed order is enough because the count guards no other data.
    hub_->dropped.fetch_add(1, std::memory_order_relaxed);
    util::log::warn(kTarget, "Failed to send robot event: {}({})", util::channel::display(r.error()),
                    debug_text(e).view());
  }
}

EventReceiver Eventer::get_receiver() {
  return EventReceiver(std::make_unique<detail::Subscription>(detail::Subscription{hub_->bc.subscribe()}));
}

// Counts only failed puts into the queue, not failed broadcasts or events a slow receiver missed.
std::uint64_t Eventer::dropped() const noexcept { return hub_->dropped.load(std::memory_order_relaxed); }

EventReceiver::EventReceiver(std::unique_ptr<detail::Subscription> s) noexcept : sub_(std::move(s)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;
// Deleting through the unique_ptr needs the complete Subscription, which is defined in this source
// file, so the destructor and the moves must be defaulted here and not in the header.
EventReceiver::~EventReceiver() = default;

std::expected<std::shared_ptr<const Event>, RecvError> EventReceiver::try_recv() { return map(sub_->rx.try_recv()); }

std::expected<std::shared_ptr<const Event>, RecvError> EventReceiver::recv() {
  // The largest time point stands for no deadline.
  return map(sub_->rx.recv_until(std::chrono::steady_clock::time_point::max()));
}

std::expected<std::shared_ptr<const Event>, RecvError> EventReceiver::recv_for(std::uint64_t timeout_ms) {
  // The deadline is fixed once on the steady clock, so changes to the wall clock do not shift it.
  // A timeout of 0 gives a deadline that has already been reached.
  return map(sub_->rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)));
}

// rx is held by reference across the suspension, so it must outlive the awaited coroutine and not
// be moved from meanwhile.
boost::asio::awaitable<std::expected<std::shared_ptr<const Event>, RecvError>> recv(EventReceiver& rx) {
  co_return map(co_await util::broadcast::recv(rx.subscription().rx));
}

}  // namespace controller::event
