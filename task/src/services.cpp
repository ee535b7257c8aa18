#include "task/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "rc/serial.hpp"
#include "task/backup.hpp"
#include "task/devices.hpp"
#include "task/discover.hpp"
#include "task/file.hpp"
#include "task/interaction.hpp"
#include "task/modbus.hpp"
#include "task/plugin.hpp"
#include "task/signal.hpp"
#include "task/upgrade.hpp"
#include "util/panic.hpp"
#include "util/paths.hpp"

namespace velmar::tool {

namespace asio = boost::asio;

devices::Devices::Devices() : thread_(util::thread::new_thread("devices", [this] { io_.run(); })) {}

devices::Devices::~Devices() {
  work_.reset();
  io_.stop();
  thread_.join();
}

namespace {
/// The pause before each attempt of the discovery step; switched off, the first attempt succeeds.
constexpr std::chrono::seconds kDiscoverRetryPause{1};
/// Attempts after the first one before start-up gives up.
constexpr int kDiscoverRetries = 30;
/// Peer discovery is built switched off: no socket, an empty peer list.
constexpr bool kDiscoverDisabled = true;
}  // namespace

void add_services(Tool& tool) {
  tool.file = std::make_shared<file::FileSystem>(util::paths::sys("/data/user/file").string());
  tool.signal = std::make_shared<signal::Signal>();
  tool.interaction = std::make_shared<interaction::Interaction>();
  if (!tool.discover) tool.discover = std::make_shared<mdns_sd::Discover>(mdns_sd::Discover::disabled());
  // The serial pool is the process-wide one (the robot handle's serial commands use it too); not owned here.
  tool.serial = std::shared_ptr<serial::SerialPool>(std::shared_ptr<void>{}, &serial::pool());
  tool.modbus = std::make_shared<modbus::ModbusPool>(tool.serial);
  tool.devices = std::make_shared<devices::Devices>();
}

void add_program_services(Tool& tool, asio::io_context& io) {
  tool.plugin = std::make_shared<plugin::PluginExec>(io);
  upgrade::Options options;
  options.server = upgrade::server_setting(*tool.user_cfg);
  tool.upgrade = std::make_shared<upgrade::UpgradeExec>(io, std::move(options));
}

asio::awaitable<std::unique_ptr<Tool>> create_tool(asio::io_context& io) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::optional<mdns_sd::Discover> discover;
  for (int attempt = 0; attempt <= kDiscoverRetries && !discover; ++attempt) {
    pause.expires_after(kDiscoverRetryPause);
    co_await pause.async_wait(asio::use_awaitable);
    discover = mdns_sd::Discover::create(kDiscoverDisabled, io);
  }
  if (!discover) util::panic("failed to init mDNS: the discovery service did not start");
  // Before the stores open and the user files are served: a restore a kill cut short is finished once it was
  // decided, else what it staged is removed.
  file::settle_restore();
  std::unique_ptr<Tool> tool = Tool::open(io);
  tool->discover = std::make_shared<mdns_sd::Discover>(std::move(*discover));
  add_program_services(*tool, io);
  add_services(*tool);
  co_return tool;
}

}  // namespace velmar::tool
