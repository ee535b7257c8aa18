/*
 * Runs the controller against a simulated arm on two threads. The simu thread sends a tick each
 * period; the executor thread waits for it, lets the simulated network and boards act on the
 * controller's context, then runs the controller's own cycle. Both loops end on one exit flag,
 * which the caller must keep alive until both threads have finished.
 */
#include "controller/sim_arm/arm.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "sim_arm/board_upgrade.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/rt_thread.hpp"

namespace controller {

namespace {
constexpr std::string_view kTarget = "controller::simulation";

/// The calling thread at `priority` (0: unchanged); a refusal takes the panic path.
rt_thread::RtThread realtime(std::uint8_t priority) {
  auto rt = rt_thread::RtThread::create(priority);
  if (!rt) util::panic(fmt::format("failed to set realtime priority {}: {}", priority, realtime_core::debug(rt.error())));
  return std::move(*rt);
}
}  // namespace

Simulation::Simulation(std::unique_ptr<controller::Controller> ctl) : ctl_(std::move(ctl)) {
  ctl_->ctx().st().connected = true;
}

bool Simulation::step() {
  if (!ctl_->wait()) return false;
  // The simulated hardware acts before tick(), so the controller's cycle works on this cycle's
  // state. Without a loaded image the size passed on is 0.
  net_.solve(ctl_->ctx());
  const auto& image = ctl_->executors().ota.data;
  net::simulation::board_upgrade(ctl_->ctx(), image ? image->size() : 0);
  ctl_->tick();
  return true;
}

void Simulation::run(const std::atomic<bool>& exiting) {
  while (!exiting.load(std::memory_order_relaxed)) (void)step();
}

SimuThreads start_simulation(std::unique_ptr<controller::Controller> ctl, SimuOptions options) {
  // The tick handle and the pose sender have to be taken before ctl and backend are moved away.
  util::tick::Tick tick = ctl->get_tick_ch();
  auto backend = std::make_unique<Simulation>(std::move(ctl));
  net::simulation::SimuSender ch = backend->get_ch();
  const std::atomic<bool>* exiting = options.exiting;

  auto executor = util::thread::new_thread("executor-simu", [backend = std::move(backend), options]() mutable {
    (void)realtime(options.executor_priority);
    backend->run(*options.exiting);
    // Destroys the controller on this thread as soon as the loop ends, not later with the closure.
    backend.reset();
  });
  auto simu = util::thread::new_thread("simu", [tick = std::move(tick), options, exiting]() mutable {
    std::this_thread::sleep_for(options.first_tick_delay);
    auto rt = realtime(options.simu_priority);
    (void)rt.start(options.period);
    while (!exiting->load(std::memory_order_relaxed)) {
      (void)rt.wait_period();
      if (auto r = tick.tick(clock_source::now()); !r) {
        util::log::warn(kTarget, "tick fail: {}", util::tick::display(r.error()));
      }
    }
    // Wake a controller thread waiting for the next cycle, so that it sees the flag too.
    (void)tick.tick(clock_source::now());
  });
  return SimuThreads{std::move(ch), std::move(executor), std::move(simu)};
}

}  // namespace controller
