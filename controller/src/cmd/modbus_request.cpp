// The Modbus request queue and its reply channels.
#include "controller/cmd/modbus_request.hpp"

#include <array>

namespace modbus_common {

namespace pdu = controller::net::modbus;

namespace {

// The state of one generation of a reply cell (bits 0-1 of the word).
constexpr std::uint64_t kEmpty = 0;       // no answer yet, sender alive
constexpr std::uint64_t kReady = 1;       // answered
constexpr std::uint64_t kSenderGone = 2;  // the sender went away without answering
constexpr std::uint64_t kTaken = 3;       // the answer was taken
constexpr std::uint64_t kStateMask = 3;
// A flag beside the state, so the receiver can leave without losing whether an answer came.
constexpr std::uint64_t kReceiverGone = 4;
// The generation fills the bits from 3 up: generation 2 in state Ready is 2 * 8 + 1 = 17, and 21
// once the receiver has gone.
constexpr unsigned kGenShift = 3;

constexpr std::uint64_t gen_of(std::uint64_t w) noexcept { return w >> kGenShift; }
constexpr std::uint64_t state_of(std::uint64_t w) noexcept { return w & kStateMask; }

}  // namespace

std::string_view name(ErrorKind e) noexcept {
  switch (e) {
    case ErrorKind::Disconnected: return "Disconnected";
    case ErrorKind::Full: return "Full";
    case ErrorKind::Expire: return "Expire";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Invalid: return "Invalid";
  }
  return "Unknown";
}

// Encodes into a buffer of the largest size on the stack and keeps just the bytes written; an
// encoding error is returned as it is.
std::expected<Request, pdu::PduError> Request::encode(const pdu::Request& r) noexcept {
  std::array<std::uint8_t, kMaxPdu> buf{};
  auto n = pdu::encode_request(r, buf);
  if (!n) return std::unexpected(n.error());
  Request out;
  out.pdu.assign(std::span<const std::uint8_t>(buf.data(), *n));
  return out;
}

std::expected<Response, pdu::PduError> Response::from(std::span<const std::uint8_t> bytes) noexcept {
  Response out;
  // Input beyond kMaxPdu is cut off before it is stored. The decode that follows serves as a
  // check, and its result is dropped.
  out.pdu.assign(bytes.first(std::min(bytes.size(), kMaxPdu)));
  if (auto d = out.decode(); !d) return std::unexpected(d.error());
  return out;
}

std::expected<pdu::Response, pdu::PduError> Response::decode() const noexcept { return pdu::decode_response(pdu.span()); }

// Reply channels.

ReplySender::~ReplySender() {
  // An empty sender, as send_unanswered() passes, has no cell to report to.
  if (!cell_) return;
  std::uint64_t w = cell_->word.load(std::memory_order_acquire);
  // A failed exchange reloads the word, so the loop tests again. It ends without a change once the
  // request was answered or the slot was armed anew.
  while (gen_of(w) == gen_ && state_of(w) == kEmpty) {
    if (cell_->word.compare_exchange_weak(w, (w & ~kStateMask) | kSenderGone, std::memory_order_acq_rel)) {
      // Wakes a receiver blocked in recv(), which would otherwise wait for an answer that cannot
      // come.
      cell_->notifier.notify();
      return;
    }
  }
}

bool ReplySender::send(Reply reply) noexcept {
  if (!cell_) return false;
  std::uint64_t w = cell_->word.load(std::memory_order_acquire);
  // Refuses an outdated generation, a second answer and a receiver that has left.
  if (gen_of(w) != gen_ || state_of(w) != kEmpty || (w & kReceiverGone) != 0) return false;
  // Stored before the word turns to Ready: the exchange publishes the value to the receiver that
  // loads the word with acquire.
  cell_->value = std::move(reply);
  // The receiver may have gone meanwhile: then nobody reads the value.
  if (!cell_->word.compare_exchange_strong(w, (w & ~kStateMask) | kReady, std::memory_order_acq_rel)) return false;
  cell_->notifier.notify();
  return true;
}

// A snapshot: the receiver may leave right after, so the result of send() is what counts.
bool ReplySender::is_open() const noexcept {
  if (!cell_) return false;
  const std::uint64_t w = cell_->word.load(std::memory_order_acquire);
  return gen_of(w) == gen_ && state_of(w) == kEmpty && (w & kReceiverGone) == 0;
}

ReplyReceiver::~ReplyReceiver() {
  if (!cell_) return;
  std::uint64_t w = cell_->word.load(std::memory_order_acquire);
  // The generation test keeps a receiver of an earlier round from marking the current one as
  // abandoned. Nobody is notified; the sender finds the flag when it looks.
  while (gen_of(w) == gen_ && (w & kReceiverGone) == 0) {
    if (cell_->word.compare_exchange_weak(w, w | kReceiverGone, std::memory_order_acq_rel)) return;
  }
}

std::optional<Reply> ReplyReceiver::try_recv() noexcept {
  if (!cell_) return std::nullopt;
  std::uint64_t w = cell_->word.load(std::memory_order_acquire);
  if (gen_of(w) != gen_ || state_of(w) != kReady) return std::nullopt;
  // Copied out before the state moves to Taken, and handed over only if that exchange succeeds. A
  // second call finds Taken and returns nothing.
  Reply r = cell_->value;
  // Only this receiver leaves Ready; a failed exchange means the slot was re-armed meanwhile.
  if (!cell_->word.compare_exchange_strong(w, (w & ~kStateMask) | kTaken, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return r;
}

// True when waiting has no more use, which includes a sender that left, an answer already taken
// and an outdated generation. try_recv() can therefore still come back empty.
bool ReplyReceiver::ready() const noexcept {
  if (!cell_) return true;
  const std::uint64_t w = cell_->word.load(std::memory_order_acquire);
  return gen_of(w) != gen_ || state_of(w) != kEmpty;
}

// Unlike ready(), this stays false while an answer lies waiting to be taken.
bool ReplyReceiver::closed() const noexcept {
  if (!cell_) return true;
  const std::uint64_t w = cell_->word.load(std::memory_order_acquire);
  return gen_of(w) != gen_ || state_of(w) == kSenderGone || state_of(w) == kTaken;
}

std::optional<Reply> ReplyReceiver::recv() noexcept {
  if (!cell_) return std::nullopt;
  for (;;) {
    // The mark is read before the state: an answer that arrives between the test and the wait
    // changes the mark, so the wait does not sleep through it.
    const std::uint32_t mark = cell_->notifier.mark();
    if (ready()) return try_recv();
    cell_->notifier.wait(mark);
  }
}

std::optional<Reply> ReplyReceiver::recv_for(std::chrono::nanoseconds timeout) noexcept {
  if (!cell_) return std::nullopt;
  // The end is fixed once, so wakeups without an answer do not lengthen the wait. With a timeout
  // of zero the state is still looked at.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::uint32_t mark = cell_->notifier.mark();
    if (ready()) return try_recv();
    const auto now = std::chrono::steady_clock::now();
    // On timeout the state is tested once more, so an answer that came in at the last moment is
    // not lost.
    if (now >= end || !cell_->notifier.wait_for(mark, end - now)) return ready() ? try_recv() : std::nullopt;
  }
}

// A fresh cell per call, whose word starts in generation 0; ReplySlot reuses one cell instead.
std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto cell = std::make_shared<detail::ReplyCell>();
  return {ReplySender(cell, 0), ReplyReceiver(cell, 0)};
}

ReplySlot::ReplySlot() : cell_(std::make_shared<detail::ReplyCell>()) {}

// Starts a new round in the same cell without allocating. Ends handed out earlier keep their old
// generation and no longer match: their send() returns false and their receiver counts as closed.
std::pair<ReplySender, ReplyReceiver> ReplySlot::arm() noexcept {
  const std::uint64_t gen = gen_of(cell_->word.load(std::memory_order_acquire)) + 1;
  // Overwrites the whole word, which also clears the old state and the receiver-gone flag. Going
  // from generation 1 to 2 stores 16.
  cell_->word.store(gen << kGenShift | kEmpty, std::memory_order_release);
  return {ReplySender(cell_, gen), ReplyReceiver(cell_, gen)};
}

// The queue.

std::pair<Modbus, ModbusReceiver> Modbus::create() {
  auto [tx, rx] = util::channel::bounded<Slot>(kQueueCapacity);
  return {Modbus(std::move(tx)), ModbusReceiver(std::move(rx))};
}

// Does not wait for room: a full queue is reported at once, and the caller decides whether to try
// again.
std::expected<void, ErrorKind> Modbus::send_raw(RequestData data) noexcept {
  Slot slot(std::move(data));
  if (!tx_.try_send(std::move(slot))) return std::unexpected(ErrorKind::Full);  // `slot` drops the request
  return {};
}

std::expected<ReplyReceiver, ErrorKind> Modbus::send(std::uint8_t address, const Request& request,
                                                     std::uint64_t timeout, std::uint32_t retry) {
  auto [tx, rx] = reply_channel();
  if (auto r = send_raw(RequestData{address, request, std::move(tx), timeout, retry}); !r) {
    return std::unexpected(r.error());
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

std::expected<ReplyReceiver, ErrorKind> Modbus::send(ReplySlot& slot, std::uint8_t address, const Request& request,
                                                     std::uint64_t timeout, std::uint32_t retry) noexcept {
  // Arming comes first, so a receiver from an earlier send on this slot is outdated even if the
  // queue then turns out to be full.
  auto [tx, rx] = slot.arm();
  if (auto r = send_raw(RequestData{address, request, std::move(tx), timeout, retry}); !r) {
    return std::unexpected(r.error());
  }
  return std::move(rx);
}

std::expected<void, ErrorKind> Modbus::send_unanswered(std::uint8_t address, const Request& request,
                                                       std::uint64_t timeout, std::uint32_t retry) noexcept {
  // With an empty sender the request runs through the same queue, but send() on it returns false
  // and no one is told the outcome.
  return send_raw(RequestData{address, request, ReplySender(), timeout, retry});
}

// Takes slots until one still holds a request, skipping emptied ones; returns nothing when the
// queue yields no more.
std::optional<RequestData> ModbusReceiver::take_data() noexcept {
  for (;;) {
    auto r = rx_.try_recv();
    if (!r) return std::nullopt;
    if (*r) return std::move(**r);
  }
}

}  // namespace modbus_common
