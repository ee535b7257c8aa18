#pragma once
// The Modbus request queue of the flange's RS-485 tunnel (modbus_common): every producer (the claw driver, the
// force-sensor poller, user requests arriving as Modbus commands) puts requests into one bounded queue of
// kQueueCapacity; the CAN scheduler takes one at a time and answers it on the request's own reply channel,
// exactly once: the response, or an ErrorKind.
//   auto [tx, rx] = modbus_common::Modbus::create();
//   auto req = modbus_common::Request::encode(controller::net::modbus::req::ReadHoldingRegisters{0, 2});
//   auto reply_rx = tx.send(1, *req, /*timeout ms=*/120, /*retry=*/1);      // or ErrorKind::Full
//   tunnel:     if (auto data = rx.take_data()) { ...; data->rsp_ch.send(response); }
//   requester:  if (auto reply = reply_rx->try_recv()) { ... }   // or recv(), or modbus_async.hpp
//
// Realtime: requests and replies are fixed-size values (protocol data units held in place). A reply channel made
// by reply_channel() or Modbus::send allocates once; producers inside the control cycle keep a ReplySlot made
// beforehand and re-arm it for every request, so queueing, answering and collecting a reply never allocate,
// free or wait. Dropping the last holder of a fresh channel frees it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "controller/cmd/notify.hpp"
#include "controller/net/modbus/pdu.hpp"
#include "controller/status/fixed.hpp"
#include "util/channel.hpp"

namespace modbus_common {

/// Failure of one request, in this order. The queue itself produces only Full; the tunnel Disconnected (bus
/// reset), Timeout (unanswered or superseded) and Invalid (undecodable answer); nothing sends Expire (a
/// requester whose channel closes without an answer counts the request as expired).
enum class ErrorKind : std::uint8_t { Disconnected, Full, Expire, Timeout, Invalid };
/// "Disconnected", "Full", ...
std::string_view name(ErrorKind e) noexcept;

/// Requests the queue holds.
inline constexpr std::size_t kQueueCapacity = 8;
/// Bytes of the longest protocol data unit.
inline constexpr std::size_t kMaxPdu = controller::net::modbus::kMaxPduBytes;
/// A protocol data unit held in place: the function code, then its data.
using Pdu = controller::status::FixedVec<std::uint8_t, kMaxPdu>;

/// A request protocol data unit.
struct Request {
  Pdu pdu;
  /// Encodes `r`; the encoding error when its quantities or function are outside the protocol. Never allocates.
  static std::expected<Request, controller::net::modbus::PduError> encode(
      const controller::net::modbus::Request& r) noexcept;
  friend bool operator==(const Request&, const Request&) = default;
};

/// A response protocol data unit as the tunnel received it (an exception reply has the function code's high bit
/// set and decodes as a Custom response).
struct Response {
  Pdu pdu;
  /// A response whose bytes decode; the decoding error otherwise (cut at kMaxPdu bytes). Never allocates.
  static std::expected<Response, controller::net::modbus::PduError> from(std::span<const std::uint8_t> bytes) noexcept;
  /// The decoded response; its views point into this object. Never allocates.
  std::expected<controller::net::modbus::Response, controller::net::modbus::PduError> decode() const noexcept;
  friend bool operator==(const Response&, const Response&) = default;
};

/// What a request gets back.
using Reply = std::expected<Response, ErrorKind>;

/// How long the tunnel waits for an answer to one transmission of a request whose reply timeout is `timeout_ms`:
/// 600 ms for 0 (the default), otherwise `timeout_ms` held within 100..600 ms. The tunnel arms the deadline with
/// it when it takes a request and again for every resend, so each retry gets a full window.
constexpr std::uint64_t reply_window_ms(std::uint64_t timeout_ms) noexcept {
  if (timeout_ms == 0) return 600;
  return timeout_ms < 100 ? 100 : timeout_ms > 600 ? 600 : timeout_ms;
}

namespace detail {
/// One reply slot, reused across generations: the state word holds the generation (bits 3 and up), the state
/// of that generation (bits 0-1) and whether its receiver is gone (bit 2).
struct ReplyCell {
  std::atomic<std::uint64_t> word{0};
  Reply value{std::unexpected(ErrorKind::Disconnected)};
  ::controller::cmd::detail::Notifier notifier;
};
}  // namespace detail

class ReplyReceiver;

/// The answering end of a reply channel (carried by the request). Move-only; dropping it without answering
/// closes the channel. A default-constructed sender belongs to no channel: every send fails (a request whose
/// reply nobody awaits).
class ReplySender {
 public:
  ReplySender() noexcept = default;
  ReplySender(ReplySender&& o) noexcept : cell_(std::move(o.cell_)), gen_(o.gen_) {}
  ReplySender& operator=(ReplySender&& o) noexcept {
    ReplySender tmp(std::move(o));
    std::swap(cell_, tmp.cell_);
    std::swap(gen_, tmp.gen_);
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  /// Hands `reply` to the requester. False (reply dropped) when the requester is gone, the channel was answered
  /// already or the sender belongs to no channel. Never waits, never allocates.
  bool send(Reply reply) noexcept;
  /// Someone awaits the answer.
  bool is_open() const noexcept;

 private:
  friend class ReplySlot;
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  ReplySender(std::shared_ptr<detail::ReplyCell> c, std::uint64_t gen) noexcept : cell_(std::move(c)), gen_(gen) {}
  std::shared_ptr<detail::ReplyCell> cell_;
  std::uint64_t gen_ = 0;
};

/// The requester's end. Move-only; one thread or coroutine at a time. Once its slot has been re-armed for a later
/// request it reads as closed.
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&& o) noexcept : cell_(std::move(o.cell_)), gen_(o.gen_) {}
  ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
    ReplyReceiver tmp(std::move(o));
    std::swap(cell_, tmp.cell_);
    std::swap(gen_, tmp.gen_);
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();

  /// The reply once it has arrived (taken: later calls give nullopt). Never waits, never allocates.
  std::optional<Reply> try_recv() noexcept;
  /// The reply arrived or the sender went away without answering.
  bool ready() const noexcept;
  /// The sender went away without answering (or the reply was taken already).
  bool closed() const noexcept;

  /// Plain thread: waits for the reply; nullopt when the channel closed without one.
  std::optional<Reply> recv() noexcept;
  /// As recv, giving up after `timeout` (nullopt).
  std::optional<Reply> recv_for(std::chrono::nanoseconds timeout) noexcept;

  /// For controller/cmd/modbus_async.hpp.
  ::controller::cmd::detail::Notifier& notifier() noexcept { return cell_->notifier; }

 private:
  friend class ReplySlot;
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  ReplyReceiver(std::shared_ptr<detail::ReplyCell> c, std::uint64_t gen) noexcept : cell_(std::move(c)), gen_(gen) {}
  std::shared_ptr<detail::ReplyCell> cell_;
  std::uint64_t gen_ = 0;
};

/// A fresh reply channel. Allocates once.
std::pair<ReplySender, ReplyReceiver> reply_channel();

/// A reply channel that a requester inside the control cycle reuses for one request after another: made (and
/// allocated) once, re-armed without allocating. Re-arming closes the previous request's channel: a late answer
/// to it is discarded. Thread: re-arm on the thread that answers (the controller thread).
class ReplySlot {
 public:
  ReplySlot();
  /// The channel of the next request. Never allocates, frees or waits.
  std::pair<ReplySender, ReplyReceiver> arm() noexcept;

 private:
  std::shared_ptr<detail::ReplyCell> cell_;
};

/// One queued request with its own reply channel. Debug form "RequestData { address: 1, request: [3, 0, 0, 0, 2],
/// rsp_ch: Sender { .. }, timeout: 120ms, retry: 1 }".
struct RequestData {
  std::uint8_t address = 0;  ///< the Modbus slave address
  Request request;
  ReplySender rsp_ch;
  std::uint64_t timeout = 0;  ///< reply timeout in ms; 0: the tunnel's default (reply_window_ms)
  std::uint32_t retry = 0;    ///< how often the tunnel may send the request again
};

class ModbusReceiver;

/// The sending end of the queue. Copies send into the same queue (each copy used by one thread at a time).
/// Sending never waits: a full queue, or one whose receiving end is gone, refuses with Full and the request,
/// with its reply channel, is dropped (its requester sees the channel closed).
class Modbus {
 public:
  /// A new queue of kQueueCapacity requests: the sending and the receiving end. Allocates.
  static std::pair<Modbus, ModbusReceiver> create();

  /// Queues a request with a fresh reply channel (allocates the channel; not for the control cycle); the
  /// channel's receiving end, or Full.
  std::expected<ReplyReceiver, ErrorKind> send(std::uint8_t address, const Request& request, std::uint64_t timeout,
                                               std::uint32_t retry);
  /// As send, answering through `slot`, re-armed for this request. Never allocates, frees or waits.
  std::expected<ReplyReceiver, ErrorKind> send(ReplySlot& slot, std::uint8_t address, const Request& request,
                                               std::uint64_t timeout, std::uint32_t retry) noexcept;
  /// Queues a request whose reply nobody awaits. Never allocates, frees or waits.
  std::expected<void, ErrorKind> send_unanswered(std::uint8_t address, const Request& request, std::uint64_t timeout,
                                                 std::uint32_t retry) noexcept;
  /// Queues an already built request. Never waits; frees only what dropping a refused request frees.
  std::expected<void, ErrorKind> send_raw(RequestData data) noexcept;

  /// Requests queued and not yet taken.
  std::size_t queued() const noexcept { return tx_.queued(); }

 private:
  using Slot = std::optional<RequestData>;
  explicit Modbus(util::channel::Sender<Slot> tx) noexcept : tx_(std::move(tx)) {}
  util::channel::Sender<Slot> tx_;
};

/// The receiving end, kept by the CAN scheduler. Dropping it makes every later send fail with Full.
class ModbusReceiver {
 public:
  /// The oldest queued request; nullopt when none is queued. Never waits, never allocates.
  std::optional<RequestData> take_data() noexcept;

 private:
  friend class Modbus;
  using Slot = std::optional<RequestData>;
  explicit ModbusReceiver(util::channel::Receiver<Slot> rx) noexcept : rx_(std::move(rx)) {}
  util::channel::Receiver<Slot> rx_;
};

/// Both ends as the controller's context holds them: the sending end for the executors, the receiving end until
/// the CAN scheduler takes it (moves it out).
struct Queue {
  /// A new queue. Allocates.
  Queue() : Queue(Modbus::create()) {}
  Modbus tx;
  std::optional<ModbusReceiver> rx;

 private:
  explicit Queue(std::pair<Modbus, ModbusReceiver> ends) noexcept
      : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
};

}  // namespace modbus_common
