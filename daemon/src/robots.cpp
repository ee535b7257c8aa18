/*
 * Brings up the robot controllers, real, simulated or both, and publishes each as a process-wide
 * instance. For each side, init has start_executor create the controller, hand it to detached
 * threads and return a Velmar built from the handles taken beforehand. It then stores that object
 * in RC_REAL or RC_SIMU, runs init_rc on it and starts the apps. Powering on is left to a
 * coroutine that waits until init has finished. Failures to create, start or store a robot go to
 * util::panic, so callers get no error back.
 */
#include "daemon/robots.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "controller/controller.hpp"
#include "controller/ethercat_arm/arm.hpp"
#include "controller/ethercat_arm/master.hpp"
#include "controller/sim_arm/arm.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/instance.hpp"
#include "task/apps.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace velmar {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velmar";

/// Waits for the gate, then powers the arm on and enables the joints as the configuration asks.
asio::awaitable<void> auto_power(bool auto_arm_power, bool simu, bool auto_enable_joint) {
  // start_executor spawns this coroutine before init has stored the robot, so the wait has to come
  // before get(simu).
  co_await wait_init();
  if (!auto_arm_power && !auto_enable_joint) co_return;
  auto rc = get(simu);
  if (!rc) co_return;
  const cmd::Robot robot{**rc, 0};
  if (auto_arm_power) {
    // A failure is only logged, and enabling the joints is still tried after a failed power-on.
    if (auto r = co_await robot.on(); !r) util::log::error(kTarget, "Failed to auto_arm_power.");
  }
  if (auto_enable_joint) {
    if (auto r = co_await robot.start_sys(); !r) util::log::error(kTarget, "Failed to auto_enable_joint.");
  }
}

/// Starts the real arm's threads ("ecat", "executor-real") on the master library, or takes the panic path.
/// Like every bounded retry of start-up, each of the six attempts follows a pause of one second.
void start_real_arm(std::unique_ptr<controller::controller::Controller> ctl, const std::atomic<bool>* exiting) {
  ::controller::ethercat_arm::RealOptions ro;
  ro.create_attempts = 6;
  ro.exiting = exiting;
  // Blocks the calling thread, not just the start-up coroutine running on it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto threads = ::controller::ethercat_arm::start_real(std::move(ctl), std::make_shared<::controller::ethercat_arm::rtdm::RtdmLibrary>(),
                                        &::controller::ethercat_arm::rtdm::run_reboot, ro);
  if (!threads) util::panic("failed to init EtherCat");
  // Nothing joins these threads, so the flag behind the raw pointer ro.exiting has to outlive
  // them.
  threads->ecat.detach();
  threads->executor.detach();
}

/// The runtime of the start-up coroutine, where the robot's apps run too.
asio::io_context& io_of(const asio::any_io_executor& ex) {
  // The downcast is unchecked: it holds only for an executor whose context is an io_context.
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

}  // namespace

asio::awaitable<std::unique_ptr<Velmar>> start_executor(orvik_rc_config::Config config, bool simu,
                                                        ExecutorOptions options) {
  auto created = controller::controller::Controller::create(config, simu);
  if (!created) util::panic(fmt::format("failed to create the controller: {}", created.error().text));
  std::unique_ptr<controller::controller::Controller> ctl = std::move(*created);

  // Take the handles now: both branches below move ctl into the threads, which leaves it null
  // here.
  auto cmd_channel = ctl->cmd_channel;
  auto eventer = ctl->eventer();
  auto watcher = ctl->get_status_watcher();
  // Nobody waits yet: the pulse is kept and the controller's first wait ends at once.
  (void)ctl->get_tick_ch().tick(kPrimedTick);

  // The two flags are passed by value, so the detached coroutine keeps no reference to config,
  // which is moved away at the end.
  asio::co_spawn(co_await asio::this_coro::executor,
                 auto_power(config.cfg.auto_arm_power, simu, config.cfg.auto_enable_joint), asio::detached);

  // Stays empty for the real arm; for the simulated one, async_main sends the starting joint pose
  // through it.
  std::optional<controller::net::simulation::SimuSender> simu_channel;
  if (simu) {
    controller::SimuOptions so;
    so.executor_priority = options.simu_executor_priority;
    so.simu_priority = options.simu_priority;
    so.first_tick_delay = options.first_tick_delay;
    so.exiting = options.exiting;
    auto threads = controller::start_simulation(std::move(ctl), so);
    threads.executor.detach();
    threads.simu.detach();
    simu_channel = std::move(threads.ch);
  } else {
    start_real_arm(std::move(ctl), options.exiting);
  }

  co_return std::make_unique<Velmar>(std::move(config), std::move(cmd_channel), std::move(eventer),
                                     std::move(watcher), std::move(simu_channel));
}

asio::awaitable<void> init(orvik_rc_config::Config config, bool simulated, bool real, ExecutorOptions options) {
  if (real) {
    // Config is copied here because the simulated branch may still need it; that branch can move
    // it.
    auto rc = co_await start_executor(config, false, options);
    // Stored before init_rc and start_apps, which both work on the stored instance.
    if (!RC_REAL.set(std::move(rc))) util::panic("the real robot is already set");
    co_await init_rc(*RC_REAL.get());
    (void)app::start_apps(*RC_REAL.get(), false, io_of(co_await asio::this_coro::executor));
    util::log::info(kTarget, "finish init real velmar");
  }
  if (simulated) {
    auto rc = co_await start_executor(std::move(config), true, options);
    if (!RC_SIMU.set(std::move(rc))) util::panic("the simulated robot is already set");
    co_await init_rc(*RC_SIMU.get());
    (void)app::start_apps(*RC_SIMU.get(), true, io_of(co_await asio::this_coro::executor));
    util::log::info(kTarget, "finish init simu velmar");
  }
  // Comes after both branches: with real and simulated set, the real arm's automatic power-on also
  // waits for the simulated side.
  INITED.add_permits(kInitPermits);
  util::log::info(kTarget, "finish init velmar");
}

}  // namespace velmar
