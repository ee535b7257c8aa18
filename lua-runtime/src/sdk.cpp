// The client library in a state of the runtime: its asynchronous functions suspend the calling coroutine
// like every host function, while their requests run on the runtime the embedder set for the library
// (orvik_sdk::set_runtime; the daemon's shared runtime).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lua.hpp>

#include <mutex>

#include "internal.hpp"
#include "rc/error.hpp"
#include "sdk/module.hpp"

namespace lua::exec {

namespace asio = boost::asio;

namespace {

// The link from the library's thread back to the waiting coroutine: a completion is posted only while the
// coroutine (and with it the state's io_context) still exists.
struct Link {
  explicit Link(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()), ex(ex) {}
  asio::steady_timer timer;
  asio::any_io_executor ex;
  std::mutex m;
  bool alive = true;
  bool ended = false;  // state's thread only
};

asio::awaitable<void> wait_op(std::shared_ptr<orvik_sdk::Op> op) {
  auto link = std::make_shared<Link>(co_await asio::this_coro::executor);
  struct Unlink {
    std::shared_ptr<Link> l;
    ~Unlink() {
      std::lock_guard g(l->m);
      l->alive = false;
    }
  } unlink{link};
  op->start([op, link] {
    std::lock_guard g(link->m);
    if (!link->alive) return;
    asio::post(link->ex, [link] {
      link->ended = true;
      link->timer.cancel();
    });
  });
  while (!link->ended) {
    (void)co_await link->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!link->ended && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

void sdk_start(lua_State* L, lua::rt::Call& c) {
  const auto start = reinterpret_cast<orvik_sdk::Start>(c.extra());
  auto op = start(L, c.nargs());
  if (!op) return c.fail(std::move(op.error()));
  c.pending()->push = [op = *op](lua_State* s) { return op->finish(s); };
  c.spawn(wait_op(std::move(*op)));
}

void push_async(lua_State* L, orvik_sdk::Start start) {
  lua::rt::push_host_function(L, sdk_start, true, reinterpret_cast<void*>(start));
}

}  // namespace

std::expected<void, std::string> register_sdk(lua_State* L) {
  if (auto r = orvik_sdk::push_module(L, push_async); !r) return std::unexpected(std::move(r.error().text));
  lua_pushcfunction(L, [](lua_State* s) {
    lua_setglobal(s, "orvik_sdk");
    return 0;
  });
  lua_insert(L, -2);
  if (auto r = lua::pcall(L, 1, 0); !r) return std::unexpected(std::move(r.error().text));
  return {};
}

}  // namespace lua::exec
