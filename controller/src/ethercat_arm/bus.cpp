/*
 * Moves process images between an EtherCAT master and a controller thread, and times both. The
 * run() loop calls tick() once per millisecond period; a tick that is not too early receives,
 * exchanges images through two bounded queues and sends. Past kInputAt in a window the inputs are
 * handed over once; past kWindowEnd the next output image is taken and a new window begins. tick()
 * then returns true, which makes run() start the controller's next cycle. A shared error cell
 * tells the channel's holder about a lost link, missing outputs or stale inputs.
 */
#include "controller/ethercat_arm/bus.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "controller/duration.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/rt_thread.hpp"
#include "util/will_exit.hpp"

namespace controller::ethercat_arm::bus {

namespace {

constexpr std::string_view kTarget = "orvik_rc_net_ethercat";

// Step budgets (nanoseconds); overruns are only logged.
constexpr std::uint64_t kTickSpacingBudget = 5'000'000;
constexpr std::uint64_t kRecvBudget = 2'000'000;
constexpr std::uint64_t kExecBudget = 1'000'000;
constexpr std::uint64_t kSendBudget = 2'000'000;
// Covers a whole tick, yet is tighter than the receive and send budgets: a receive of 1.5 ms logs
// a run overrun without a recv one.
constexpr std::uint64_t kRunBudget = 1'000'000;

// The returned view points into `buf`, so it holds until that buffer is written again.
std::string_view dur(std::uint64_t ns, ::controller::cmd::state::ShortText& buf) noexcept {
  buf = ::controller::controller::detail::duration_text(ns);
  return buf.view();
}

// 0 marks "not set" in the timers below; a reading of 0 is stored as 1 so that it still counts as set.
constexpr std::uint64_t stamp(std::uint64_t now) noexcept { return now == 0 ? 1 : now; }

}  // namespace

std::string_view name(ErrorKind e) noexcept {
  switch (e) {
    case ErrorKind::None: return "None";
    case ErrorKind::RxFailed: return "RxFailed";
    case ErrorKind::TxEmpty: return "TxEmpty";
    case ErrorKind::Disconnect: return "Disconnect";
  }
  return "Unknown";
}

// The bus keeps the receiving end of the output queue and the sending end of the input queue; the
// opposite ends wait in channel_ for take_channel(). Both sides share ownership of the error cell,
// so it outlives whichever is dropped first.
std::expected<EtherCat, rtdm::MasterError> EtherCat::create(rtdm::MasterApi& api, unsigned master_index,
                                                            rtdm::Clock clock, rtdm::RebootFn reboot) {
  auto master = rtdm::EtherCATMaster::create(api, master_index, reboot);
  if (!master) return std::unexpected(master.error());
  EtherCat bus;
  bus.master_ = std::move(*master);
  bus.clock_ = clock;
  bus.error_ = std::make_shared<ErrorCell>();
  auto [out_tx, out_rx] = util::channel::bounded<Image>(kOutputQueue);
  auto [in_tx, in_rx] = util::channel::bounded<Image>(kInputQueue);
  bus.out_rx_.emplace(std::move(out_rx));
  bus.in_tx_.emplace(std::move(in_tx));
  bus.channel_.emplace(EtherCatChannel{std::move(out_tx), std::move(in_rx), bus.error_});
  return bus;
}

std::optional<EtherCatChannel> EtherCat::take_channel() noexcept {
  std::optional<EtherCatChannel> c;
  // Swapping empties channel_, so a second call yields nullopt; moving from an optional would
  // leave it engaged.
  c.swap(channel_);
  return c;
}

std::expected<bool, rtdm::MasterError> EtherCat::tick() noexcept {
  ::controller::cmd::state::ShortText buf;
  const std::uint64_t now = clock_.now();
  if (now < last_tick_end_ + kMinTickSpacing) return false;
  if (now > last_tick_end_ + kTickSpacingBudget) {
    util::log::warn(kTarget, "time to net ecat tick: {}", dur(now - last_tick_end_, buf));
  }
  // A clock reading before the window start counts as age 0 instead of wrapping to a huge value
  // that would end the window at once.
  const std::uint64_t w = now >= window_start_ ? now - window_start_ : 0;

  mark_ = clock_.now();
  master_->receive();
  if (const std::uint64_t t = clock_.now() - mark_; t >= kRecvBudget) {
    util::log::warn(kTarget, "time to net ecat recv: {}", dur(t, buf));
  }
  mark_ = clock_.now();
  const std::uint64_t exec_start = mark_;

  if (master_->operational()) {
    if (not_op_since_ != 0) {
      not_op_since_ = 0;
      error_->store(ErrorKind::None);
    }
    if (w > kInputAt && !rx_done_) hand_over_input();
    // With an empty queue take_output() leaves window_start_ alone, so the next tick tries again
    // and also reports a window end.
    if (w > kWindowEnd) take_output(now);
  } else if (auto r = not_operational(now, w); !r) {
    return std::unexpected(r.error());
  }

  if (const std::uint64_t t = clock_.now() - exec_start; t >= kExecBudget) {
    util::log::warn(kTarget, "time to net ecat exec: {}", dur(t, buf));
  }
  mark_ = clock_.now();
  master_->send();
  // `w` still holds the age from before take_output() restarted the window, so this test and the
  // return value refer to the window just ended.
  if (w > kWindowEnd) (void)master_->refresh_state();
  if (const std::uint64_t t = clock_.now() - mark_; t >= kSendBudget) {
    util::log::warn(kTarget, "time to net ecat send: {}", dur(t, buf));
  }
  // Taken after sending, so the minimum spacing is a pause between ticks, not their period.
  last_tick_end_ = clock_.now();
  if (last_tick_end_ - now > kRunBudget) {
    util::log::warn(kTarget, "time to net ecat run: {}", dur(last_tick_end_ - now, buf));
  }
  return w > kWindowEnd;
}

// The second half of the domain holds the inputs. An image equal to the previous one is not passed
// on: the repeat that reaches kUnchangedLimit logs a warning, and further ones raise RxFailed
// until the bytes change.
void EtherCat::hand_over_input() noexcept {
  rx_done_ = true;
  const auto domain = master_->domain();
  const auto input = domain.subspan<rtdm::kDomainBytes / 2>();
  std::array<std::uint8_t, 4> sums{};
  for (std::size_t i = 0; i < input.size(); ++i) sums[i % 4] = static_cast<std::uint8_t>(sums[i % 4] + input[i]);
  if (std::equal(input.begin(), input.end(), rx_last_.begin())) {
    ++rx_unchanged_;
    if (rx_unchanged_ == kUnchangedLimit) {
      util::log::warn(kTarget, "EtherCat rx buf unchanged.");
      util::log::warn(kTarget, "EtherCat rx buf: [{}]", fmt::join(domain, ", "));
    } else if (rx_unchanged_ > kUnchangedLimit) {
      error_->store(ErrorKind::RxFailed);
    }
    return;
  }
  rx_unchanged_ = 0;
  rx_sums_ = sums;
  std::copy(input.begin(), input.end(), rx_last_.begin());
  error_->replace(ErrorKind::RxFailed, ErrorKind::None);
  std::copy(domain.begin(), domain.end(), scratch_.begin());
  if (!in_tx_->try_send(scratch_)) util::log::warn(kTarget, "EtherCat rx buf is full.");
}

void EtherCat::take_output(std::uint64_t now) noexcept {
  auto image = out_rx_->try_recv();
  if (!image) {
    error_->store(ErrorKind::TxEmpty);
    util::log::warn(kTarget, "EtherCat tx buf is empty.");
    return;
  }
  error_->replace(ErrorKind::TxEmpty, ErrorKind::None);
  window_start_ = now;
  rx_done_ = false;
  const auto domain = master_->domain();
  std::copy(image->begin(), image->end(), domain.begin());
}

std::expected<void, rtdm::MasterError> EtherCat::not_operational(std::uint64_t now, std::uint64_t w) noexcept {
  if (not_op_since_ == 0) {
    not_op_since_ = stamp(now);
    reset_timer_ = stamp(now);
    error_->store(ErrorKind::Disconnect);
  }
  // Windows keep turning over without a link, so that tick() still reports their ends and the
  // controller goes on cycling.
  if (w > kWindowEnd) window_start_ = now;
  if (reset_timer_ != 0 && now >= reset_timer_ && now - reset_timer_ >= kResetAfter) {
    util::log::warn(kTarget, "EtherCat reset.");
    // Queued outputs date from before the reset, so they are dropped rather than sent after it.
    while (out_rx_->try_recv()) {
    }
    // Restarting the timer repeats the reset every kResetAfter while the link stays down.
    reset_timer_ = stamp(now);
    const bool seen_inputs = std::any_of(rx_sums_.begin(), rx_sums_.end(), [](std::uint8_t s) { return s != 0; });
    master_->reset(seen_inputs);
  }
  return {};
}

void run(EtherCat bus, util::tick::Tick tick, std::uint8_t priority, const std::atomic<bool>& exiting) {
  auto rt = rt_thread::RtThread::create(priority);
  if (!rt) util::panic(realtime_core::debug(rt.error()));
  (void)rt->start(std::chrono::nanoseconds(1'000'000));
  bool failed = false;
  unsigned idle = 0;
  while (!exiting.load(std::memory_order_relaxed)) {
    (void)rt->wait_period();
    bool window_end = false;
    if (!failed) {
      auto r = bus.tick();
      if (!r) {
        // The bus is gone for good. The controller keeps its cycle (every 10 ms) so that it sees the failure,
        // stops the arm and publishes it, instead of holding a frozen status.
        util::log::error(kTarget, "ethercat err: {}", r.error());
        bus.error_->store(ErrorKind::Disconnect);
        failed = true;
      } else {
        window_end = *r;
      }
    } else if (++idle == 10) {
      idle = 0;
      window_end = true;
    }
    if (window_end) {
      if (auto t = tick.tick(clock_source::now()); !t) {
        util::log::warn(kTarget, "tick fail: {}", util::tick::display(t.error()));
      }
    }
  }
  // Wake a controller thread waiting for the next cycle, so that it sees the flag too.
  (void)tick.tick(clock_source::now());
  util::log::error(kTarget, "ethercat exit");
}

}  // namespace controller::ethercat_arm::bus
