#pragma once
// Robot events: one-off notifications from a controller thread (estops and their reasons, stops, robot state
// changes, button gestures, faults). The controller thread hands each event to a 32-entry bounded queue without
// waiting; the thread "ch_event" wraps it into a shared immutable event and broadcasts it to every subscription
// (capacity 32; a subscription that falls behind learns how many events it lost and goes on).
//   controller thread:  ctx.eventer.send(Event{event::Stop{.is_sys = true}});
//   subscriber:         auto rx = eventer.get_receiver();  auto e = rx.recv();   // or event_async.hpp
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "controller/cmd/state.hpp"
#include "controller/status/status.hpp"

namespace controller::event {

/// The hardware fault reported by ErrDriver. `j` is the joint's number counted from 1 (its bus address).
namespace fault {
struct JointCanUnstable { std::uint64_t j = 0; };
struct JointLowVoltage { std::uint64_t j = 0; };
struct JointHighVoltage { std::uint64_t j = 0; };
struct JointMotorStop { std::uint64_t j = 0; };
struct JointShortCircuit { std::uint64_t j = 0; };
struct JointHighTemp { std::uint64_t j = 0; double temperature = 0; };
struct JointMotorEncodefailed { std::uint64_t j = 0; };
struct JointEncodefailed { std::uint64_t j = 0; };
struct JointIcsError { std::uint64_t j = 0; };
struct JointPosCmdDiffExceed { std::uint64_t j = 0; };
struct JointCanFail { std::uint64_t j = 0; };
struct FlangeCanFail {};
struct ClawCanFail {};
struct LedCanFail {};
struct EthercatFail {};
struct EcboardLowVoltage {};
struct EcboardHighVoltage {};
struct RobotIoPowerError {};
struct FlangeCanUnstable {};
struct FlangeLowVoltage {};
struct FlangeHighVoltage {};
struct FlangeIoError {};
}  // namespace fault
using DriverFault =
    std::variant<fault::JointCanUnstable, fault::JointLowVoltage, fault::JointHighVoltage, fault::JointMotorStop,
                 fault::JointShortCircuit, fault::JointHighTemp, fault::JointMotorEncodefailed,
                 fault::JointEncodefailed, fault::JointIcsError, fault::JointPosCmdDiffExceed, fault::JointCanFail,
                 fault::FlangeCanFail, fault::ClawCanFail, fault::LedCanFail, fault::EthercatFail,
                 fault::EcboardLowVoltage, fault::EcboardHighVoltage, fault::RobotIoPowerError,
                 fault::FlangeCanUnstable, fault::FlangeLowVoltage, fault::FlangeHighVoltage, fault::FlangeIoError>;

namespace ev {
struct Empty {};
struct Estop { status::EstopReason reason = status::EstopReason::None; };
struct HardEstop {};
struct HardEstopLock {};
struct Stop { bool is_sys = false; };
struct RobotStateChange { status::RobotState state = status::RobotState::Disconnected; };
struct ButtonIndex {
  std::uint32_t device = 0;  ///< orvik.io.IoDevice
  std::uint32_t pin = 0;
};
struct ButtonStatus {
  std::uint32_t state = 0;  ///< orvik.io.ButtonState: Empty 0, Up 1, LongDown 2, Click 3
  std::uint32_t time = 0;
};
struct Button {
  ButtonIndex button;
  ButtonStatus status;
};
struct ErrDriver { DriverFault fault; };
struct ErrReachJointLimit { std::uint8_t index = 0; double pose = 0; };
struct ErrCollisionDetected { std::uint8_t index = 0; double diff = 0; };
struct ErrJointVExceed { std::uint8_t index = 0; double target = 0; double max = 0; };
struct ErrTrajector { std::int32_t code = -1; };
struct ErrOtaFailed {};
}  // namespace ev

/// The event; the variant index is the stable tag (Empty 0 ... ErrOtaFailed 12). Trivially copyable.
using Event = std::variant<ev::Empty, ev::Estop, ev::HardEstop, ev::HardEstopLock, ev::Stop, ev::RobotStateChange,
                           ev::Button, ev::ErrDriver, ev::ErrReachJointLimit, ev::ErrCollisionDetected,
                           ev::ErrJointVExceed, ev::ErrTrajector, ev::ErrOtaFailed>;
static_assert(std::is_trivially_copyable_v<Event>);

/// The debug form: "Estop(Manual)", "Stop { is_sys: true }", "ErrTrajector(-1)",
/// "ErrDriver(JointHighTemp { j: 1, temperature: 80.0 })". Never allocates.
cmd::state::ShortText debug_text(const Event& e) noexcept;
cmd::state::ShortText debug_text(const DriverFault& f) noexcept;

/// Events a queue or a subscription holds.
inline constexpr std::size_t kEventQueue = 32;

/// Why EventReceiver gave no event.
struct RecvError {
  enum class Kind : std::uint8_t {
    Lagged,  ///< the subscription fell behind: `lost` events were dropped; the next recv gives the oldest kept
    Closed,  ///< the publisher and its forwarding thread are gone
    Empty,   ///< try_recv only: nothing new
  };
  Kind kind = Kind::Closed;
  std::uint64_t lost = 0;
};

namespace detail {
struct Hub;
struct Subscription;
}  // namespace detail

/// A subscription of a controller's event broadcast: receives every event broadcast after its creation.
/// Thread: one thread or coroutine at a time (coroutines: controller/event/event_async.hpp).
class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();
  /// The next event without waiting.
  std::expected<std::shared_ptr<const Event>, RecvError> try_recv();
  /// Plain thread: waits for the next event.
  std::expected<std::shared_ptr<const Event>, RecvError> recv();
  /// As recv, giving up after `timeout_ms` (RecvError::Kind::Empty).
  std::expected<std::shared_ptr<const Event>, RecvError> recv_for(std::uint64_t timeout_ms);

  detail::Subscription& subscription() noexcept { return *sub_; }

 private:
  friend class Eventer;
  explicit EventReceiver(std::unique_ptr<detail::Subscription> s) noexcept;
  std::unique_ptr<detail::Subscription> sub_;
};

/// The publisher. Copies share the queue and the broadcast; the forwarding thread ends (logging "rc event exit"
/// at Warn) once the last copy is gone.
class Eventer {
 public:
  /// Creates the broadcast, the queue of kEventQueue events and starts the detached thread "ch_event", which
  /// runs `on_start` (when given) before it forwards anything (tests hold the thread there). Thread: start-up;
  /// allocates.
  static Eventer create(std::move_only_function<void()> on_start = {});
  Eventer(const Eventer&) noexcept;
  Eventer(Eventer&&) noexcept;
  Eventer& operator=(const Eventer&) noexcept;
  Eventer& operator=(Eventer&&) noexcept;
  ~Eventer();

  /// Publishes one event: logs "rc event: <debug form>." at Info (target "controller::event") and offers it to
  /// the queue without waiting; a full or closed queue drops it with the Warn line "Failed to send robot event:
  /// Full(<debug form>)" (or Disconnected). Thread: the controller thread. Never waits, never allocates.
  void send(const Event& e) noexcept;

  /// A new subscription; it receives every event broadcast after this call. Thread: any; allocates.
  EventReceiver get_receiver();

  /// Events dropped by send so far (queue full or closed).
  std::uint64_t dropped() const noexcept;

 private:
  explicit Eventer(std::shared_ptr<detail::Hub> h) noexcept;
  std::shared_ptr<detail::Hub> hub_;
};

}  // namespace controller::event
