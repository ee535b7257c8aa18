/*
 * Holds one command state that a single writer replaces while readers copy it out without a lock.
 * write() spreads the state over several atomics between two steps of a sequence counter, and
 * read() rebuilds it through decode() once the counter was even and did not move. Half the counter
 * is the version, by which a receiver tells a new value from one it has seen. The cell deletes
 * itself when its last reference is dropped.
 */
#pragma once
// The shared state cell of a command (private to the library).
#include <atomic>
#include <cstdint>
#include <utility>

#include "controller/cmd/notify.hpp"
#include "controller/cmd/state.hpp"

namespace controller::cmd::state {

namespace detail {

/// The shared cell. The value is published with a sequence lock by its single writer; readers retry while a
/// write is under way, so the writer never waits for them.
class Cell {
 public:
  void write(const CmdState& s) noexcept {
    const std::uint32_t seq = seq_.load(std::memory_order_relaxed);
    // An odd count marks a write under way: from 4 it goes to 5 here and to 6 at the end, which is
    // version 3. The fence keeps the field stores from showing before this mark.
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const CmdError& e = s.error();
    // Bits 0-7 hold the tag, 8-15 the kind, 16-23 the I/O kind and 32-63 the code; decode() has to
    // use the same shifts.
    const std::uint64_t w0 = static_cast<std::uint64_t>(s.tag()) | (static_cast<std::uint64_t>(e.kind) << 8) |
                             (static_cast<std::uint64_t>(e.io_kind) << 16) |
                             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(e.kdl_code)) << 32);
    w0_.store(w0, std::memory_order_relaxed);
    // Just the pointer is stored, so the text has to outlive every state read from the cell.
    text_.store(e.kdl_text, std::memory_order_relaxed);
    what_.store(e.beyond_what, std::memory_order_relaxed);
    joint_.store(static_cast<std::uint64_t>(e.beyond.joint) | (static_cast<std::uint64_t>(e.beyond_sample) << 32),
                 std::memory_order_relaxed);
    value_.store(e.beyond.value, std::memory_order_relaxed);
    limit_.store(e.beyond.limit, std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
    // Comes after the release store, so that a woken reader finds the new version.
    notifier.notify();
  }

  /// The value and its version.
  std::pair<CmdState, std::uint32_t> read() const noexcept {
    for (;;) {
      const std::uint32_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 & 1u) continue;
      const std::uint64_t w0 = w0_.load(std::memory_order_relaxed);
      const char* t = text_.load(std::memory_order_relaxed);
      const char* what = what_.load(std::memory_order_relaxed);
      const std::uint64_t joint = joint_.load(std::memory_order_relaxed);
      const JointBeyond beyond{static_cast<std::uint32_t>(joint), value_.load(std::memory_order_relaxed),
                               limit_.load(std::memory_order_relaxed)};
      std::atomic_thread_fence(std::memory_order_acquire);
      // A changed count means a write overlapped the loads and the fields may mix two states, so
      // all are read again.
      if (seq_.load(std::memory_order_relaxed) != s1) continue;
      return {decode(w0, t, what, beyond, static_cast<std::uint32_t>(joint >> 32)), s1 / 2};
    }
  }
  std::uint32_t version() const noexcept { return seq_.load(std::memory_order_acquire) / 2; }

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop_ref() noexcept {
    // acq_rel makes the other holders' last use of the cell happen before the delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<std::uint32_t> receivers{1};
  std::atomic<bool> sender_alive{true};
  ::controller::cmd::detail::Notifier notifier;

 private:
  static CmdState decode(std::uint64_t w0, const char* text, const char* what, const JointBeyond& beyond,
                         std::uint32_t sample) noexcept {
    const auto tag = static_cast<CmdState::Tag>(w0 & 0xff);
    // Only a failure uses the remaining fields; an unknown tag reads as init.
    if (tag != CmdState::Tag::Faild) {
      switch (tag) {
        case CmdState::Tag::Running: return CmdState::running();
        case CmdState::Tag::Success: return CmdState::success();
        case CmdState::Tag::Ignored: return CmdState::ignored();
        default: return CmdState::init();
      }
    }
    CmdError e(static_cast<CmdError::Kind>((w0 >> 8) & 0xff));
    e.io_kind = static_cast<IoKind>((w0 >> 16) & 0xff);
    e.kdl_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(w0 >> 32));
    e.kdl_text = text != nullptr ? text : "";
    e.beyond_what = what != nullptr ? what : "";
    e.beyond = beyond;
    e.beyond_sample = sample;
    return CmdState::faild(e);
  }

  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint64_t> w0_{0};
  std::atomic<const char*> text_{""};
  std::atomic<const char*> what_{""};
  std::atomic<std::uint64_t> joint_{0};  ///< beyond.joint, beyond_sample in the upper half
  std::atomic<double> value_{0.0};
  std::atomic<double> limit_{0.0};
  // Two drop_ref() calls without an add_ref() free the cell.
  std::atomic<std::uint32_t> refs_{2};
};

}  // namespace detail

}  // namespace controller::cmd::state
