#include "task/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "task/interaction.hpp"
#include "task/plugin.hpp"
#include "task/signal.hpp"
#include "task/upgrade.hpp"

namespace velmar::tool {

namespace asio = boost::asio;

namespace {
/// The pause before the discovery step's only attempt; it never fails while discovery is switched off.
constexpr std::chrono::seconds kDiscoverRetryPause{1};
}  // namespace

void add_services(Tool& tool) {
  tool.signal = std::make_shared<signal::Signal>();
  tool.interaction = std::make_shared<interaction::Interaction>();
}

void add_program_services(Tool& tool, asio::io_context& io) {
  tool.plugin = std::make_shared<plugin::PluginExec>(io);
  upgrade::Options options;
  options.server = upgrade::server_setting(*tool.user_cfg);
  tool.upgrade = std::make_shared<upgrade::UpgradeExec>(io, std::move(options));
}

asio::awaitable<std::unique_ptr<Tool>> create_tool(asio::io_context& io) {
  asio::steady_timer pause(co_await asio::this_coro::executor, kDiscoverRetryPause);
  co_await pause.async_wait(asio::use_awaitable);
  std::unique_ptr<Tool> tool = Tool::open(io);
  add_program_services(*tool, io);
  add_services(*tool);
  co_return tool;
}

}  // namespace velmar::tool
