#include "shared.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "util/pools.hpp"
#include "util/to_the_end.hpp"

namespace velmar::cmd::detail {

namespace {
/// The system calls of several steps: they wait for the controller, a timer and the blocking pool, never block.
constinit util::ProcessPool g_steps{"orvik-steps", 1};
}  // namespace

std::shared_ptr<const controller::status::Status> snapshot(const Velmar& rc) {
  if (auto s = rc.get_status()) return s;
  static const auto empty = std::make_shared<const controller::status::Status>();
  return empty;
}

Result<void> refuse_in_powerdown(const Velmar& rc) {
  if (rc.powerdowns->under_way.load() == 0) return {};
  return std::unexpected(Error::busy(std::string(kPowerdownUnderWay)));
}

Result<void> refuse_motion(const Velmar& rc) {
  if (auto r = refuse_in_powerdown(rc); !r) return r;
  if (auto held = rc.settings_hold->held()) {
    return std::unexpected(Error::busy(SettingsHold::text(held->first, held->second)));
  }
  return {};
}

std::uint64_t powerdowns_begun(const Velmar& rc) { return rc.powerdowns->begun.load(); }

std::uint32_t motion_stops(const Velmar& rc) { return snapshot(rc)->motion_stops; }

Result<void> refuse_powered_down(const Velmar& rc, std::uint64_t begun) {
  if (rc.powerdowns->begun.load() == begun) return {};
  return std::unexpected(Error::busy(std::string(kPowerdownUnderWay)));
}

Async<void> to_the_end(Async<void> work) {
  // Not the caller's executor: a script's state stops running its own when the script ends (the power-down's
  // joint stop ends it), and destroys it with its connection; a step waiting there would never run.
  co_return co_await util::to_the_end(g_steps.get().get_executor(), std::move(work));
}

std::mutex& led_styles_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace velmar::cmd::detail
