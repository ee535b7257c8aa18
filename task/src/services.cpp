#include "task/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "task/file.hpp"
#include "task/interaction.hpp"
#include "task/signal.hpp"
#include "util/paths.hpp"

namespace velmar::tool {

namespace asio = boost::asio;

namespace {
/// The pause before the discovery step's only attempt; it never fails while discovery is switched off.
constexpr std::chrono::seconds kDiscoverRetryPause{1};
}  // namespace

void add_services(Tool& tool) {
  tool.file = std::make_shared<file::FileSystem>(util::paths::sys("/data/user/file").string());
  tool.signal = std::make_shared<signal::Signal>();
  tool.interaction = std::make_shared<interaction::Interaction>();
}

asio::awaitable<std::unique_ptr<Tool>> create_tool(asio::io_context& io) {
  asio::steady_timer pause(co_await asio::this_coro::executor, kDiscoverRetryPause);
  co_await pause.async_wait(asio::use_awaitable);
  std::unique_ptr<Tool> tool = Tool::open(io);
  add_services(*tool);
  co_return tool;
}

}  // namespace velmar::tool
