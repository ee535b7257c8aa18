/*
 * Carries out a sleep without blocking: the command is handed to the monitor with a deadline on
 * the status clock.
 */
#include "controller/executor/common_test.hpp"

#include <algorithm>

namespace controller::executor::common_exec {

using cmd::state::CmdState;
using common::context::Context;

namespace {
constexpr std::uint64_t kSleepGrace = 1000;  ///< ms beyond the sleep before it times out
}

void CommonExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* common = std::get_if<cmd::CommonCmd>(&c.cmd());
  if (common == nullptr) return;
  c.set_state(CmdState::running());
  const auto& sleep = std::get<cmd::common::Sleep>(*common);
  // A negative span counts as zero and is due at the first check.
  const std::uint64_t span = static_cast<std::uint64_t>(std::max<std::int64_t>(sleep.span.count(), 0));
  const std::uint64_t now = ctx.st().clock_ms;
  // Both sums saturate instead of wrapping. At clock 5000, a sleep of 200 ends at 5200 and times
  // out after 1200.
  const std::uint64_t until = span > UINT64_MAX - now ? UINT64_MAX : now + span;
  const std::uint64_t timeout = span > UINT64_MAX - kSleepGrace ? UINT64_MAX : span + kSleepGrace;
  monitor.push(c.take_sender(), [until](Context& x, bool) { return x.st().clock_ms >= until; }, timeout);
}

}  // namespace controller::executor::common_exec
