#include "controller/common/monitor.hpp"

#include "controller/common/context.hpp"
#include "util/clock.hpp"

namespace controller::common::monitor {

using cmd::state::CmdError;
using cmd::state::CmdState;
using cmd::state::CmdStateSender;

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kNever - b ? kNever : a + b;
}
}  // namespace

Monitor::Monitor(Clock clock_ns) noexcept : clock_(clock_ns != nullptr ? clock_ns : &time_clock::clock) {}

Monitor::~Monitor() {
  // Unfinished items drop their senders: their commands become Ignored.
  for (std::size_t i = 0; i < count_; ++i) items_[i].sender.reset();
  retire();
}

std::uint64_t Monitor::now_ms() const noexcept { return clock_() / 1'000'000; }

bool Monitor::add(std::optional<CmdStateSender> sender, Test test, std::uint64_t timeout_ms, bool wait_only,
                  bool settles) {
  if (count_ >= (wait_only ? kCapacity - kActionReserve : kCapacity)) {
    if (sender) sender->set_state(CmdState::faild(CmdError::Kind::MemoryOverflow));
    return false;
  }
  MonitorItem& item = items_[count_++];
  item.test = test;
  item.sender = std::move(sender);
  item.deadline = saturating_add(now_ms(), timeout_ms);
  item.wait_only = wait_only;
  item.settles = settles;
  return true;
}

bool Monitor::push(CmdStateSender sender, Test test, std::uint64_t timeout_ms) {
  return add(std::move(sender), test, timeout_ms);
}

bool Monitor::push_silent(Test test, std::uint64_t timeout_ms) { return add(std::nullopt, test, timeout_ms); }

bool Monitor::push_wait(CmdStateSender sender, Test test, std::uint64_t timeout_ms) {
  return add(std::move(sender), test, timeout_ms, true);
}

bool Monitor::push_success(CmdStateSender sender, std::uint64_t delay_ms) {
  return add(std::move(sender), [](Context&, bool expired) { return expired; }, delay_ms, false, true);
}

void Monitor::finish(std::size_t i, std::optional<CmdState> outcome) noexcept {
  MonitorItem& item = items_[i];
  if (item.sender) {
    // The outcome is written by deliver(), once the cycle's status is out, so a caller woken by it reads a
    // snapshot at least as new as what its test saw; the sender's drop (which may free the cell) waits for
    // retire(). Without a retire() since many cycles the ring may be full: then both happen here.
    if (retired_count_ < retired_.size()) {
      outcomes_[retired_count_] = outcome;
      retired_[retired_count_++] = std::move(item.sender);
    } else if (outcome) {
      item.sender->set_state(*outcome);
    }
    item.sender.reset();
  }
  if (i + 1 != count_) {
    items_[i].test = items_[count_ - 1].test;
    items_[i].sender = std::move(items_[count_ - 1].sender);
    items_[i].deadline = items_[count_ - 1].deadline;
    items_[i].wait_only = items_[count_ - 1].wait_only;
    items_[count_ - 1].sender.reset();
  }
  --count_;
}

void Monitor::check(Context& ctx) noexcept {
  const auto& st = ctx.st();
  const std::uint64_t now = st.clock_ms;
  const bool paused = now < st.pause_until && st.paused;
  if (paused && pause_start_ == 0) {
    pause_start_ = now;
  } else if (!paused && pause_start_ != 0) {
    const std::uint64_t shift = now > pause_start_ ? now - pause_start_ : 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!items_[i].settles) items_[i].deadline = saturating_add(items_[i].deadline, shift);
    }
    pause_start_ = 0;
  }
  // Newest first; a finished item is replaced by the last one, which has been visited already.
  for (std::size_t i = count_; i-- > 0;) {
    MonitorItem& item = items_[i];
    if (item.wait_only && item.sender && !item.sender->has_receiver()) {
      finish(i, std::nullopt);  // its caller has gone: nobody would read the outcome
      continue;
    }
    const bool expired = (!paused || item.settles) && item.deadline < now;
    if (const CmdState outcome = item.test(ctx, expired); outcome.tag() != CmdState::Tag::Init) {
      finish(i, outcome);
    } else if (expired) {
      finish(i, CmdState::faild(CmdError::Kind::Timeout));
    }
  }
}

void Monitor::deliver() noexcept {
  for (std::size_t i = 0; i < retired_count_; ++i) {
    if (outcomes_[i]) retired_[i]->set_state(*outcomes_[i]);
    outcomes_[i].reset();
  }
}

void Monitor::retire() noexcept {
  deliver();
  for (std::size_t i = 0; i < retired_count_; ++i) retired_[i].reset();
  retired_count_ = 0;
}

}  // namespace controller::common::monitor
