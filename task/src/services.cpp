#include "task/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "rc/serial.hpp"
#include "task/interaction.hpp"
#include "task/modbus.hpp"
#include "task/signal.hpp"

namespace velmar::tool {

namespace asio = boost::asio;

namespace {
/// The pause before the discovery step's only attempt; it never fails while discovery is switched off.
constexpr std::chrono::seconds kDiscoverRetryPause{1};
}  // namespace

void add_services(Tool& tool) {
  tool.signal = std::make_shared<signal::Signal>();
  tool.interaction = std::make_shared<interaction::Interaction>();
  // The serial pool is the process-wide one (the robot handle's serial commands use it too); not owned here.
  tool.serial = std::shared_ptr<serial::SerialPool>(std::shared_ptr<void>{}, &serial::pool());
  tool.modbus = std::make_shared<modbus::ModbusPool>(tool.serial);
}

asio::awaitable<std::unique_ptr<Tool>> create_tool(asio::io_context& io) {
  asio::steady_timer pause(co_await asio::this_coro::executor, kDiscoverRetryPause);
  co_await pause.async_wait(asio::use_awaitable);
  std::unique_ptr<Tool> tool = Tool::open(io);
  add_services(*tool);
  co_return tool;
}

}  // namespace velmar::tool
