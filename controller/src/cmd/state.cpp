/*
 * Carries the state of a command from the side that runs it to those waiting for it, and turns
 * states and errors into short texts of fixed size. Sender and receivers share one counted cell:
 * set_state writes to it, and each receiver compares the version of the cell with its own seen_ to
 * tell a new state from a known one. A sender that goes away before a final state leaves Ignored
 * behind if someone still listens, then marks itself gone and wakes the waiters, so that recv can
 * end. The handles release the cell through drop_ref as their last step.
 */
#include "controller/cmd/state.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "cell.hpp"
#include "util/log.hpp"
#include "short_text.hpp"

namespace controller::cmd::state {

namespace {
constexpr std::string_view kTarget = "controller::cmd::state";
}  // namespace

// With no default label, a compiler that checks enum switches can point out a kind without a name.
// The return at the end covers values outside the enumerators.
std::string_view name(IoKind k) noexcept {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

// Codes that are not listed become Other. On Linux EWOULDBLOCK has the same value as EAGAIN, so
// the one label serves both.
IoKind io_kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

// Compares just the fields that belong to the kind; for kinds without details the kind alone
// decides. Texts are compared by content, because equal texts may lie at different addresses, and
// numbers are compared exactly.
bool operator==(const CmdError& a, const CmdError& b) noexcept {
  if (a.kind != b.kind) return false;
  if (a.kind == CmdError::Kind::KdlErr) {
    return a.kdl_code == b.kdl_code && std::strcmp(a.kdl_text, b.kdl_text) == 0;
  }
  if (a.kind == CmdError::Kind::IoErr) return a.io_kind == b.io_kind;
  // Both kinds keep their details in the same beyond fields, so one comparison serves them.
  if (a.kind == CmdError::Kind::BeyondLimit || a.kind == CmdError::Kind::BelowPlanned) {
    return a.beyond.joint == b.beyond.joint && a.beyond.value == b.beyond.value && a.beyond.limit == b.beyond.limit &&
           a.beyond_sample == b.beyond_sample && std::strcmp(a.beyond_what, b.beyond_what) == 0;
  }
  return true;
}

std::string_view name(CmdError::Kind k) noexcept {
  using K = CmdError::Kind;
  switch (k) {
    case K::InvalidData: return "InvalidData";
    case K::MemoryOverflow: return "MemoryOverflow";
    case K::NotSupport: return "NotSupport";
    case K::Timeout: return "Timeout";
    case K::HardEstop: return "HardEstop";
    case K::PowerOff: return "PowerOff";
    case K::ArmEnable: return "ArmEnable";
    case K::ArmDisable: return "ArmDisable";
    case K::MotorMode: return "MotorMode";
    case K::TgGroup: return "TgGroup";
    case K::Moving: return "Moving";
    case K::Otaing: return "Otaing";
    case K::ChClose: return "ChClose";
    case K::KdlErr: return "KdlErr";
    case K::IoErr: return "IoErr";
    case K::ClawUninit: return "ClawUninit";
    case K::Unknown: return "Unknown";
    case K::BeyondLimit: return "BeyondLimit";
    case K::Stopped: return "Stopped";
    case K::BelowPlanned: return "BelowPlanned";
    case K::Stopping: return "Stopping";
  }
  return "Unknown";
}

namespace {

/// A number as the refusals write it: NaN without a sign (a sign says nothing about it), the others in their
/// shortest form (3, 2.79, 1e+300, inf).
ShortText number(double v) noexcept {
  if (std::isnan(v)) return format_short("NaN");
  return format_short("{}", v);
}

}  // namespace

ShortText text(std::string_view what, const JointBeyond& b) noexcept {
  // A target is somewhere; a way reaches somewhere on its way.
  const char* verb = what.starts_with("the way to ") ? "reaches" : "is";
  // The views point into temporaries that live until the end of this statement, long enough for
  // the formatting.
  return format_short("joint {} of {} {} {}, beyond its limit {}", b.joint + 1, what, verb, number(b.value).view(),
                      number(b.limit).view());
}

ShortText text(const LimitBelow& b) noexcept {
  const auto value = number(b.value);
  const auto planned = number(b.planned);
  // kCartesianLimit is a marker in place of a joint number, so it must be tested before the joint
  // is printed with 1 added.
  if (b.joint == LimitBelow::kCartesianLimit) {
    return format_short("{} of the Cartesian limit is {}, below the {} a pending move was planned with", b.limit,
                        value.view(), planned.view());
  }
  return format_short("{} of joint {} is {}, below the {} a pending move was planned with", b.limit, b.joint + 1,
                      value.view(), planned.view());
}

// Adds the details of an error to the name of its kind. The inner text is formatted first and then
// wrapped, and each step cuts at the size of a ShortText, so a long one can lose its closing quote
// and bracket.
ShortText text(const CmdError& e) noexcept {
  switch (e.kind) {
    case CmdError::Kind::KdlErr: return format_short("KdlErr(\"{}\", {})", e.kdl_text ? e.kdl_text : "", e.kdl_code);
    case CmdError::Kind::IoErr: return format_short("IoErr({})", name(e.io_kind));
    case CmdError::Kind::BeyondLimit: return format_short("BeyondLimit(\"{}\")", beyond_text(e).view());
    case CmdError::Kind::BelowPlanned: return format_short("BelowPlanned(\"{}\")", text(e.below()).view());
    default: return format_short("{}", name(e.kind));
  }
}

// Sample 0 stands for no sample. Otherwise the number follows the description, so "point" with
// sample 4 reads "point 4". It is added at the end, which keeps the start that text() looks at to
// choose its verb.
ShortText beyond_text(const CmdError& e) noexcept {
  const char* what = e.beyond_what ? e.beyond_what : "";
  if (e.beyond_sample == 0) return text(what, e.beyond);
  return text(format_short("{} {}", what, e.beyond_sample).view(), e.beyond);
}

std::string_view name(CmdState::Tag t) noexcept {
  switch (t) {
    case CmdState::Tag::Init: return "Init";
    case CmdState::Tag::Running: return "Running";
    case CmdState::Tag::Success: return "Success";
    case CmdState::Tag::Faild: return "Faild";
    case CmdState::Tag::Ignored: return "Ignored";
  }
  return "Unknown";
}

ShortText text(const CmdState& s) noexcept {
  // The error is read only for a failed state; the other states are just their name.
  if (s.tag() != CmdState::Tag::Faild) return format_short("{}", name(s.tag()));
  return format_short("Faild({})", text(s.error()).view());
}


// Both handles point to the same heap cell, and neither owns it alone.
std::pair<CmdStateSender, CmdStateReceiver> new_state_cell() {
  auto* c = new detail::Cell();
  return {CmdStateSender(c), CmdStateReceiver(c)};
}

// Sender.

CmdStateSender& CmdStateSender::operator=(CmdStateSender&& o) noexcept {
  if (this != &o) {
    // The old cell moves into a local whose destructor runs at the end of this block. Replacing a
    // sender thus ends the old command in the same way as destroying it, including the Ignored
    // state for its receivers.
    CmdStateSender old(std::move(*this));
    cell_ = std::exchange(o.cell_, nullptr);
  }
  return *this;
}

CmdStateSender::~CmdStateSender() {
  // A sender that was moved from has no cell and nothing to report.
  if (cell_ == nullptr) return;
  const CmdState cur = cell_->read().first;
  if (!cur.is_final() && cell_->receivers.load(std::memory_order_acquire) > 0) {
    util::log::warn(kTarget, "CmdState {} droped", text(cur).view());
    set_state(CmdState::ignored());
  }
  // The order matters. The last state is written before this flag falls, so a receiver that sees
  // the sender gone can still find that state. The notification comes after the flag, so a woken
  // receiver sees it, and drop_ref comes last because the cell may not outlive it.
  cell_->sender_alive.store(false, std::memory_order_seq_cst);
  cell_->notifier.notify();
  cell_->drop_ref();
}

void CmdStateSender::set_state(const CmdState& s) noexcept {
  if (cell_ == nullptr) return;
  // Without receivers the state is not stored, so cur_state keeps giving the earlier one. Success
  // is passed over silently, other states are logged.
  if (cell_->receivers.load(std::memory_order_acquire) == 0) {
    if (s.tag() != CmdState::Tag::Success) util::log::info(kTarget, "state no receiver: {}.", text(s).view());
    return;
  }
  cell_->write(s);
}

// Without a cell the sender reports Init, while a receiver in the same position reports Ignored.
CmdState CmdStateSender::cur_state() const noexcept { return cell_ ? cell_->read().first : CmdState::init(); }

bool CmdStateSender::has_receiver() const noexcept {
  return cell_ != nullptr && cell_->receivers.load(std::memory_order_acquire) > 0;
}

// Receiver.

CmdStateReceiver::CmdStateReceiver(const CmdStateReceiver& o) noexcept : cell_(o.cell_), seen_(o.seen_) {
  if (cell_ != nullptr) {
    // Two separate counts: receivers tells the sender whether anyone listens, the reference keeps
    // the cell alive. The copy also takes over seen_, so from here on both handles follow new
    // states independently.
    cell_->receivers.fetch_add(1, std::memory_order_acq_rel);
    cell_->add_ref();
  }
}

CmdStateReceiver::~CmdStateReceiver() {
  if (cell_ == nullptr) return;
  cell_->receivers.fetch_sub(1, std::memory_order_acq_rel);
  cell_->drop_ref();
}

CmdState CmdStateReceiver::cur_state() const noexcept { return cell_ ? cell_->read().first : CmdState::ignored(); }

// Uses up the receiver. On Faild or Ignored it gives back the state, and the local takes the cell
// and lets go of it on return; otherwise the receiver itself moves on to the caller.
std::variant<CmdStateReceiver, CmdState> CmdStateReceiver::no_err() && {
  const CmdState s = cur_state();
  if (s.is_faild() || s.tag() == CmdState::Tag::Ignored) {
    CmdStateReceiver released(std::move(*this));
    return s;
  }
  return std::move(*this);
}

// Blocks until there is a state this receiver has not seen. It gives the newest one, so states
// overwritten between two calls are skipped. Empty means that the sender is gone and nothing new
// is left.
std::optional<CmdState> CmdStateReceiver::recv() noexcept {
  if (cell_ == nullptr) return std::nullopt;
  for (;;) {
    // The mark is taken before the read. A state written between the read and the wait then makes
    // the mark stale, and the wait does not sleep through it.
    const std::uint32_t mark = cell_->notifier.mark();
    auto [s, version] = cell_->read();
    if (version != seen_) {
      seen_ = version;
      return s;
    }
    if (!cell_->sender_alive.load(std::memory_order_seq_cst)) {
      // The sender may write its last state and leave between the read and the check of the flag.
      // The version is compared once more, so that state is fetched in another round instead of
      // being lost.
      if (cell_->version() != seen_) continue;
      return std::nullopt;
    }
    cell_->notifier.wait(mark);
  }
}

std::optional<CmdState> CmdStateReceiver::recv_for(std::uint64_t timeout_ms) noexcept {
  if (cell_ == nullptr) return std::nullopt;
  // The deadline is fixed once, so early wake-ups do not stretch the total wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::uint32_t mark = cell_->notifier.mark();
    auto [s, version] = cell_->read();
    if (version != seen_) {
      seen_ = version;
      return s;
    }
    if (!cell_->sender_alive.load(std::memory_order_seq_cst)) {
      if (cell_->version() != seen_) continue;
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after the read, so even a timeout of 0 returns a state that is already there. An
    // empty result can mean either a timeout or a departed sender.
    if (now >= end) return std::nullopt;
    cell_->notifier.wait_for(mark, end - now);
  }
}

// Passes over intermediate states. It returns empty if the sender is gone and no unseen final
// state remains, for instance when recv already handed it out.
std::optional<CmdState> CmdStateReceiver::recv_final() noexcept {
  for (;;) {
    auto s = recv();
    if (!s || s->is_final()) return s;
  }
}

}  // namespace controller::cmd::state
