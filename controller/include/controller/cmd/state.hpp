#pragma once
// The progress of one controller command and the cell through which the controller reports it.
//
// A command carries a state cell: one CmdStateSender (the controller's end, its only writer) and any number of
// CmdStateReceivers (copies held by whoever awaits the command). Writing a state never waits and never
// allocates: the value is a small copyable CmdState published with a version counter (a sequence lock), and
// waiting receivers are woken without the writer taking a lock a reader may hold. Receivers wait on plain
// threads with recv() and in coroutines with controller/cmd/state_async.hpp.
//   auto [tx, rx] = controller::cmd::state::new_state_cell();
//   controller thread:  tx.set_state(CmdState::running());  ...  tx.set_state(CmdState::success());
//   caller:             while (auto s = rx.recv()) { if (s->is_final()) break; }
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace controller::cmd::state {

/// The kind of an operating-system input/output error carried by CmdError::IoErr.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};
/// "NotFound", "PermissionDenied", ...
std::string_view name(IoKind k) noexcept;
/// The kind of an errno value (Other for those without a kind of their own).
IoKind io_kind_from_errno(int err) noexcept;

/// A joint of a target beyond its position limits: the joint (from 0), its value and the limit it passes.
struct JointBeyond {
  std::uint32_t joint = 0;
  double value = 0.0;
  double limit = 0.0;
};

/// A speed or acceleration limit below the one a pending motion was planned with: which limit (`limit`, a text
/// with static storage duration: "max_v", "max_a", "max_v / eq_radius", "max_a / eq_radius"), of which joint (from
/// 0; kCartesianLimit for the Cartesian limit), its new value and the value the motion was planned with.
struct LimitBelow {
  static constexpr std::uint32_t kCartesianLimit = 0xffffffff;
  const char* limit = "";
  std::uint32_t joint = 0;
  double value = 0.0;
  double planned = 0.0;
};

/// A short text held in place (no allocation), for log lines.
struct ShortText {
  std::array<char, 160> chars{};
  std::size_t len = 0;
  std::string_view view() const noexcept { return {chars.data(), len}; }
};

/// "joint 3 of <what> is 3, beyond its limit 2.79": the joint counted from 1, the numbers in their shortest
/// form (NaN without a sign); a way to a target reaches its value ("joint 3 of the way to the target reaches
/// 1.7103, beyond its limit 1.575"). The one text of a target beyond the joint limits, the robot handle's and the
/// controller's alike. Never allocates.
ShortText text(std::string_view what, const JointBeyond& b) noexcept;
/// "max_v of joint 1 is 1, below the 3.14 a pending move was planned with" ("... of the Cartesian limit is ...").
/// The one text of a limit lowered under a pending motion, the robot handle's and the controller's alike. Never
/// allocates.
ShortText text(const LimitBelow& b) noexcept;

/// Why a command failed. Kinds in declaration order (the numbering is stable).
struct CmdError {
  enum class Kind : std::uint8_t {
    InvalidData,
    MemoryOverflow,
    NotSupport,
    Timeout,
    HardEstop,
    PowerOff,
    ArmEnable,
    ArmDisable,
    MotorMode,
    TgGroup,
    Moving,
    Otaing,
    ChClose,
    KdlErr,      ///< kdl_text and kdl_code from the motion library
    IoErr,       ///< io_kind
    ClawUninit,
    Unknown,
    BeyondLimit,  ///< beyond_what and beyond: a target's joint beyond its position limits
    Stopped,      ///< a stop ended the motion before it was handed to the generator
    BelowPlanned,  ///< below: a speed or acceleration limit below the one a pending motion was planned with
    Stopping,      ///< a motion taken while a stop (or a skip) ramps the arm down: refused, nothing queued (the
                   ///< robot handle answers it "a stop is under way")
  };
  Kind kind = Kind::Unknown;
  /// BeyondLimit of a trajectory's sample: its number (from 1), which follows beyond_what ("sample" reads
  /// "sample 3"); 0 for any other target. (Beside the kind, in room the error had: it stays as small.)
  std::uint32_t beyond_sample = 0;
  /// KdlErr: the failed step, a text with static storage duration ("set_limit", "init", ...).
  const char* kdl_text = "";
  /// KdlErr: the motion library's code.
  std::int32_t kdl_code = 0;
  /// IoErr: the kind of the input/output error.
  IoKind io_kind = IoKind::Other;
  /// BeyondLimit: which target ("the target", "pose_via", "the point", "sample", "the way to the target";
  /// static storage duration) and where it passes a limit. BelowPlanned keeps its LimitBelow in the same two
  /// fields (see below()): the error stays small.
  const char* beyond_what = "";
  JointBeyond beyond{};

  constexpr CmdError() noexcept = default;
  constexpr CmdError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  /// `text` must live as long as the program (a string literal).
  static constexpr CmdError kdl(const char* text, std::int32_t code) noexcept {
    CmdError e(Kind::KdlErr);
    e.kdl_text = text;
    e.kdl_code = code;
    return e;
  }
  /// `what` must live as long as the program (a string literal); `sample` numbers a trajectory's sample (from 1).
  static constexpr CmdError beyond_limit(const char* what, JointBeyond b, std::uint32_t sample = 0) noexcept {
    CmdError e(Kind::BeyondLimit);
    e.beyond_what = what;
    e.beyond = b;
    e.beyond_sample = sample;
    return e;
  }
  static constexpr CmdError below_planned(LimitBelow b) noexcept {
    CmdError e(Kind::BelowPlanned);
    e.beyond_what = b.limit;
    e.beyond = JointBeyond{b.joint, b.value, b.planned};
    return e;
  }
  /// BelowPlanned: the limit and what the pending motion was planned with.
  constexpr LimitBelow below() const noexcept { return LimitBelow{beyond_what, beyond.joint, beyond.value, beyond.limit}; }
  static constexpr CmdError io(IoKind k) noexcept {
    CmdError e(Kind::IoErr);
    e.io_kind = k;
    return e;
  }
  friend bool operator==(const CmdError& a, const CmdError& b) noexcept;
};
/// The kind's name ("Timeout", "KdlErr", ...).
std::string_view name(CmdError::Kind k) noexcept;

/// The text form: the kind's name; KdlErr("<text>", <code>); IoErr(<io kind>); BeyondLimit("<its text>");
/// BelowPlanned("<its text>").
ShortText text(const CmdError& e) noexcept;
/// The text of a BeyondLimit refusal, as the robot handle answers it: text(what, beyond) of the target it names
/// ("joint 1 of the target is 2.5, beyond its limit 2", "joint 1 of sample 3 is ..."). Never allocates.
ShortText beyond_text(const CmdError& e) noexcept;

/// The progress of one command; a small value copied, never shared.
class CmdState {
 public:
  enum class Tag : std::uint8_t { Init, Running, Success, Faild, Ignored };

  constexpr CmdState() noexcept = default;
  static constexpr CmdState init() noexcept { return CmdState(Tag::Init); }
  static constexpr CmdState running() noexcept { return CmdState(Tag::Running); }
  static constexpr CmdState success() noexcept { return CmdState(Tag::Success); }
  static constexpr CmdState faild(CmdError e) noexcept {
    CmdState s(Tag::Faild);
    s.err_ = e;
    return s;
  }
  static constexpr CmdState ignored() noexcept { return CmdState(Tag::Ignored); }

  constexpr Tag tag() const noexcept { return tag_; }
  /// The error; meaningful for Faild only.
  constexpr const CmdError& error() const noexcept { return err_; }
  /// Success, Faild or Ignored.
  constexpr bool is_final() const noexcept { return tag_ >= Tag::Success; }
  constexpr bool is_faild() const noexcept { return tag_ == Tag::Faild; }

  friend bool operator==(const CmdState& a, const CmdState& b) noexcept {
    return a.tag_ == b.tag_ && (a.tag_ != Tag::Faild || a.err_ == b.err_);
  }

 private:
  constexpr explicit CmdState(Tag t) noexcept : tag_(t) {}
  Tag tag_ = Tag::Init;
  CmdError err_{};
};
/// "Init", "Running", "Success", "Faild", "Ignored".
std::string_view name(CmdState::Tag t) noexcept;
/// The text form: the state's name, for Faild followed by the error's text form in parentheses
/// ("Faild(Timeout)", "Faild(KdlErr(\"set_limit\", -1))").
ShortText text(const CmdState& s) noexcept;

namespace detail {
class Cell;
}

class CmdStateReceiver;

/// The writing end of one cell. Move-only. Thread: the controller thread (or whoever holds it).
class CmdStateSender {
 public:
  CmdStateSender(CmdStateSender&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  CmdStateSender& operator=(CmdStateSender&& o) noexcept;
  CmdStateSender(const CmdStateSender&) = delete;
  CmdStateSender& operator=(const CmdStateSender&) = delete;
  /// When the state is not final and a receiver is alive: warning "CmdState <state> droped" (target
  /// "controller::cmd::state") and the state becomes Ignored. Then the cell closes for receivers. Frees the
  /// cell when no receiver is left.
  ~CmdStateSender();

  /// Writes `s` and wakes waiting receivers. When no receiver is alive nothing changes and, for any state but
  /// Success, "state no receiver: <state>." is logged at Info (target "controller::cmd::state"). Never waits,
  /// never allocates.
  void set_state(const CmdState& s) noexcept;
  /// The current value.
  CmdState cur_state() const noexcept;
  /// True while at least one receiver is alive.
  bool has_receiver() const noexcept;

  /// A moved-from sender holds no cell; its operations do nothing.
  explicit operator bool() const noexcept { return cell_ != nullptr; }

 private:
  friend std::pair<CmdStateSender, CmdStateReceiver> new_state_cell();
  explicit CmdStateSender(detail::Cell* c) noexcept : cell_(c) {}
  detail::Cell* cell_;
};

/// A reading end with the version it has seen last. Copies count as live receivers and start with the version
/// of the copy they were made from. Thread: one thread or coroutine at a time per copy.
class CmdStateReceiver {
 public:
  CmdStateReceiver(const CmdStateReceiver& o) noexcept;
  CmdStateReceiver(CmdStateReceiver&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)), seen_(o.seen_) {}
  CmdStateReceiver& operator=(CmdStateReceiver o) noexcept {
    std::swap(cell_, o.cell_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~CmdStateReceiver();

  /// The current value; marks nothing seen. Never waits.
  CmdState cur_state() const noexcept;

  /// Consumes the receiver: while the state is Init, Running or Success it is given back; otherwise (Faild,
  /// Ignored) the state is returned and the receiver released.
  std::variant<CmdStateReceiver, CmdState> no_err() &&;

  /// Plain thread: waits until the version differs from the one this receiver has seen, marks it seen and
  /// returns the value. nullopt when no change is pending and the sender is gone. Values written in quick
  /// succession may be skipped: only the latest is returned.
  std::optional<CmdState> recv() noexcept;
  /// As recv, giving up after `timeout_ms` (nullopt, nothing marked).
  std::optional<CmdState> recv_for(std::uint64_t timeout_ms) noexcept;
  /// Plain thread: recv until a final state (or nullopt when the sender went away without one).
  std::optional<CmdState> recv_final() noexcept;

  /// The version seen last (0 when created).
  std::uint32_t seen_version() const noexcept { return seen_; }

  /// For controller/cmd/state_async.hpp.
  detail::Cell* cell() const noexcept { return cell_; }
  void mark_seen(std::uint32_t v) noexcept { seen_ = v; }

 private:
  friend std::pair<CmdStateSender, CmdStateReceiver> new_state_cell();
  explicit CmdStateReceiver(detail::Cell* c) noexcept : cell_(c) {}
  detail::Cell* cell_;
  std::uint32_t seen_ = 0;
};

/// A fresh cell at Init: one sender and one receiver of version 0. Allocates (an allocation failure ends the
/// process).
std::pair<CmdStateSender, CmdStateReceiver> new_state_cell();

}  // namespace controller::cmd::state
