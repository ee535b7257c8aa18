// The entry of the loadable module: require("orvik_sdk") in a stock interpreter. Each asynchronous function
// blocks the calling thread while it waits.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <lua.hpp>

#include "sdk/module.hpp"
#include "util/thread.hpp"

namespace {

/// The module's runtime: an io_context run by one thread ("sdk-io"), made when the module is first opened. The
/// interpreter's threads only wait for its results, so one thread serves every state of the process. It is
/// never stopped or destroyed: the module is never unloaded, and a script may drop its robots while the
/// interpreter exits.
struct ModuleRuntime {
  ModuleRuntime() : work(io.get_executor()) {
    util::thread::new_thread("sdk-io", [this] { io.run(); }).detach();
  }
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_orvik_sdk(lua_State* L) {
  static auto* const runtime = new ModuleRuntime();
  (void)orvik_sdk::set_runtime(runtime->io);
  if (auto r = orvik_sdk::push_module(L, nullptr); !r) {
    lua_pushlstring(L, r.error().text.data(), r.error().text.size());
    return lua_error(L);
  }
  return 1;
}
