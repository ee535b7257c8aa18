#include "daemon/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cerrno>
#include <variant>

#include "rc/error.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/commands.hpp"
#include "util/broadcast_async.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kClientTarget = "app::client";
constexpr std::string_view kExecTarget = "app::exec";
/// The most bytes one read of the program's output takes.
constexpr std::size_t kChunk = 1024;

velmar::tool::Tool& tool() {
  velmar::tool::Tool* t = velmar::get_tool();
  if (t == nullptr) util::panic("app: the process-wide services are missing");
  return *t;
}

}  // namespace

namespace task {

std::string debug(const Task& t) {
  std::string out = "Task { id: " + std::to_string(t.id) + ", loop_to: " + std::to_string(t.loop_to) + ", path: ";
  velmar::error::append_quoted(out, t.path);
  out += ", params: [";
  for (std::size_t i = 0; i < t.params.size(); ++i) {
    if (i) out += ", ";
    velmar::error::append_quoted(out, t.params[i]);
  }
  out += "] }";
  return out;
}

}  // namespace task

namespace exec {


void AppExecutor::stdout(std::string text) const {
  tool().task.add_task_stdout(task_id, std::make_shared<const std::string>(std::move(text)));
}

void AppExecutor::run_error(const std::error_code& e) const { fail(util::process::os_error_text(e.value())); }

void AppExecutor::fail(std::string text) const {
  text += "\r\n";
  // The text goes to the output before the state turns final: whoever waits for the end reads it at once.
  stdout(text);
  const velmar::cmd::Robot robot{client::AppCfg{simu}.get_rc(), task_id};
  (void)velmar::cmd::task::program_end(robot, orvik::task::FAIL, std::move(text));
}

}  // namespace exec

namespace client {

velmar::Velmar& AppCfg::get_rc() const {
  velmar::Velmar* rc = simu ? velmar::RC_SIMU.get() : velmar::RC_REAL.get();
  if (rc == nullptr) util::panic(simu ? "app: the simulated robot is missing" : "app: the real robot is missing");
  return *rc;
}

AppCh::AppCh(std::shared_ptr<detail::Queue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

AppCh::AppCh(const AppCh& o) : AppCh(o.q_) {}

AppCh::~AppCh() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  if (--q_->senders == 0) q_->ready.notify_all();
}

bool AppCh::send(task::Task t) const {
  std::lock_guard lock(q_->mutex);
  if (q_->receiver_gone) return false;
  q_->items.push_back(std::move(t));
  q_->ready.notify_one();
  return true;
}

std::pair<AppClient, AppCh> AppClient::create(bool simu) {
  auto q = std::make_shared<detail::Queue>();
  AppCh ch(q);
  return {AppClient(std::move(q), simu), std::move(ch)};
}

AppClient::~AppClient() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  q_->receiver_gone = true;
  q_->items.clear();
}

void AppClient::deamon(asio::io_context& io) && {
  for (;;) {
    task::Task t;
    {
      std::unique_lock lock(q_->mutex);
      q_->ready.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0; });
      if (q_->items.empty()) break;
      t = std::move(q_->items.front());
      q_->items.pop_front();
    }
    asio::co_spawn(io, exec_task(std::move(t)), asio::use_future).get();
  }
  std::lock_guard lock(q_->mutex);
  q_->receiver_gone = true;
}

namespace {

namespace event = ::task::event;
using orvik::task::TaskState;

/// What the task events seen so far say about the running task.
enum class Told {
  Nothing,  ///< go on
  Stop,     ///< asked to stop (Interrupting): kill the program, end Interrupt "stop"
  Ended,    ///< ended by someone else (Interrupt or Fail): kill the program, report nothing
};

/// Takes every event waiting in `rx` without waiting. After lost events the stored record stands in for them.
Told take_events(event::Receiver& rx, std::uint32_t id) {
  for (;;) {
    auto ev = rx.try_recv();
    if (!ev) {
      if (ev.error().kind != util::broadcast::RecvError::Kind::Lagged) return Told::Nothing;
      const auto stored = tool().task.load_task(id);
      if (stored && stored->state() == orvik::task::INTERRUPTING) return Told::Stop;
      if (stored && (stored->state() == orvik::task::INTERRUPT || stored->state() == orvik::task::FAIL))
        return Told::Ended;
      continue;
    }
    const auto* change = std::get_if<event::ev::StateChange>(ev->get());
    if (change == nullptr || change->id != id) continue;
    if (change->state == orvik::task::INTERRUPTING) return Told::Stop;
    if (change->state == orvik::task::INTERRUPT || change->state == orvik::task::FAIL) return Told::Ended;
  }
}

/// Completes when `fd` is readable or an event is waiting for `rx`; takes nothing from either (the event is
/// awaited on a copy of the receiver, which is dropped).
asio::awaitable<void> wait_output_or_event(asio::posix::stream_descriptor& out, const event::Receiver& rx) {
  using namespace asio::experimental::awaitable_operators;
  event::Receiver copy = rx;
  (void)co_await (out.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                  util::broadcast::recv(copy));
}

/// Kills the program's whole group and awaits its end without holding a worker, so the group is gone before
/// the task is reported stopped.
asio::awaitable<void> kill_and_reap(std::optional<util::process::Child>& child) {
  if (!child) co_return;
  child->signal_group(SIGKILL);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  while (!child->try_wait()) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  child.reset();  // ends what the leader left behind in its group
}

}  // namespace

asio::awaitable<void> AppClient::exec_task(task::Task t) {
  util::log::info(kClientTarget, "app exec task: {}", task::debug(t));
  task_id_ = t.id;
  auto& store = tool().task;
  const velmar::cmd::Robot robot{cfg_.get_rc(), t.id};
  const exec::AppExecutor executor{cfg_.simu, t.id};

  // Watched from before the begin: a cancel that comes in between is seen.
  event::Receiver rx = store.subscribe();
  const auto stored = store.load_task(t.id);
  if (!stored || ::task::exec::is_final(stored->state())) {
    util::log::info(kClientTarget, "app task {} skipped: {}", t.id,
                    stored ? ::task::exec::state_name(stored->state()) : std::string("not found"));
    co_return;
  }
  (void)velmar::cmd::task::program_begin(robot);

  const auto ex = co_await asio::this_coro::executor;
  std::array<char, kChunk> buf{};
  for (std::uint32_t counter = 0;; ++counter) {
    if (t.loop_to != 0 && counter >= t.loop_to) {
      (void)velmar::cmd::task::program_end(robot, orvik::task::SUCCESS, "");
      co_return;
    }
    store.set_task_loop(t.id, counter, "program");
    Told told = take_events(rx, t.id);

    std::optional<util::process::Child> child;
    std::optional<asio::posix::stream_descriptor> out;
    if (told == Told::Nothing) {
      util::process::Options o;
      o.program = t.path;
      o.args = t.params;
      auto started = util::process::spawn(o);
      if (!started) {
        executor.run_error(started.error());
        co_return;
      }
      child.emplace(std::move(*started));
      out.emplace(ex, child->release_stdout());
    }

    // Output until its end, unless the task is told otherwise first.
    while (told == Told::Nothing) {
      told = take_events(rx, t.id);
      if (told != Told::Nothing) break;
      const ssize_t n = ::read(out->native_handle(), buf.data(), buf.size());
      if (n > 0) {
        executor.stdout(util::utf8::lossy(std::string_view(buf.data(), static_cast<std::size_t>(n))));
        continue;
      }
      if (n == 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        co_await wait_output_or_event(*out, rx);
        continue;
      }
      out.reset();
      co_await kill_and_reap(child);
      executor.run_error(std::error_code(err, std::system_category()));
      co_return;
    }

    switch (told) {
      case Told::Stop:
        out.reset();
        co_await kill_and_reap(child);  // the whole group killed and reaped before the task is reported stopped
        (void)velmar::cmd::task::program_end(robot, orvik::task::INTERRUPT, "stop");
        co_return;
      case Told::Ended:
        util::log::warn(kExecTarget, "unreachable: app event");
        co_return;  // the program is killed with `child`
      case Told::Nothing:
        break;
    }
    // The run has ended: once the robot's motion queue is empty, the next one.
    (void)co_await robot.wait_move(0);
    store.set_task_loop(t.id, counter, "end");
    out.reset();
    co_await kill_and_reap(child);  // a program that closed its output but still runs is killed here
  }
}

}  // namespace client

}  // namespace app
