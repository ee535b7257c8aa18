/*
 * Turns collision events into task control. A single coroutine, spawned by start, waits for
 * initialisation, subscribes to events and, on a collision, reads the configured action from the
 * current status to pause or cancel the main task. The coroutines hold the Velmar object by
 * reference, so it must outlive them.
 */
#include "task/collide.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "controller/event/event_async.hpp"
#include "orvik/safety.pb.h"
#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/instance.hpp"
#include "task/commands.hpp"
#include "util/log.hpp"

namespace velmar::app::collide {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velmar::app::collide";

asio::awaitable<void> resume_later(const Velmar& rc, std::chrono::seconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  (void)velmar::cmd::task::resume_task(velmar::cmd::Robot{rc, 0}, std::nullopt);
}

asio::awaitable<void> run(const Velmar& rc) {
  co_await velmar::wait_init();
  const velmar::cmd::Robot robot{rc, 0};
  auto rx = rc.listen_event();
  for (;;) {
    auto ev = co_await controller::event::recv(rx);
    if (!ev) {
      // Lost events are only logged and listening goes on; another receive error ends the
      // coroutine for good.
      if (ev.error().kind == controller::event::RecvError::Kind::Lagged) {
        util::log::warn(kTarget, "CollideExec lagged: {} events lost", ev.error().lost);
        continue;
      }
      util::log::warn(kTarget, "CollideExec exit");
      co_return;
    }
    if (!std::holds_alternative<controller::event::ev::ErrCollisionDetected>(**ev)) continue;
    const auto status = rc.get_status();
    switch (status->collision_action) {
      case orvik::safety::PAUSE:
        (void)velmar::cmd::task::pause_task(robot, std::nullopt);
        // A pause time of 0 leaves the task paused until something else resumes it; 5 resumes it
        // after five seconds.
        if (status->collision_pause_time > 0) {
          // The delay runs in its own coroutine so that this loop keeps receiving events
          // meanwhile.
          asio::co_spawn(co_await asio::this_coro::executor,
                         resume_later(rc, std::chrono::seconds(status->collision_pause_time)), asio::detached);
        }
        break;
      case orvik::safety::STOP_MOVE:
        (void)velmar::cmd::task::cancel_task(robot, std::nullopt);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void start(const Velmar& rc, asio::io_context& io) { asio::co_spawn(io, run(rc), asio::detached); }

}  // namespace velmar::app::collide
