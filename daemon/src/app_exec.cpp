#include "daemon/app_exec.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <set>
#include <variant>

#include "rc/error.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/broadcast_async.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/paths.hpp"
#include "util/thread.hpp"

namespace tavrin::exec {

namespace asio = boost::asio;
namespace event = ::task::event;

namespace common {

asio::awaitable<std::optional<orvik::task::Task>> next_new_task(event::Receiver& rx, bool simu) {
  for (;;) {
    auto ev = co_await util::broadcast::recv(rx);
    if (!ev) {
      util::log::error("tavrin::exec::common", "rc event recv failed.");
      if (ev.error().kind == util::broadcast::RecvError::Kind::Closed) {
        // Not expected (the task table lives as long as the process); do not spin.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      co_return std::nullopt;
    }
    const auto* created = std::get_if<event::ev::NewTask>(ev->get());
    if (created != nullptr && created->task.is_simu() == simu) co_return created->task;
  }
}

asio::awaitable<orvik::task::Task> wait_new_task(event::Receiver& rx, bool simu) {
  for (;;) {
    if (auto t = co_await next_new_task(rx, simu)) co_return std::move(*t);
  }
}

}  // namespace common

namespace app {

namespace {

constexpr std::string_view kTarget = "tavrin::exec::app";
constexpr std::string_view kUserFileDir = "/data/user/file";

/// A name that would leave its directory.
bool refused(std::string_view name) {
  return name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

std::string quote(std::string_view s) {
  std::string out;
  velmar::error::append_quoted(out, s);
  return out;
}

velmar::tool::Tool& tool() {
  velmar::tool::Tool* t = velmar::get_tool();
  if (t == nullptr) util::panic("app exec: the process-wide services are missing");
  return *t;
}

::app::task::Task app_task(const orvik::task::Task& t, std::string path) {
  ::app::task::Task out;
  out.id = t.id();
  out.loop_to = t.loop_to();
  out.path = std::move(path);
  out.params.assign(t.params().begin(), t.params().end());
  return out;
}

/// A parallel task: its client lives as long as the task runs.
asio::awaitable<void> run_parallel(std::shared_ptr<::app::client::AppClient> client, ::app::task::Task task) {
  co_await client->exec_task(std::move(task));
}

}  // namespace

std::expected<std::string, std::string> program_path(const orvik::task::Task& t) {
  if (refused(t.dir())) return std::unexpected("invalid app dir " + quote(t.dir()));
  if (refused(t.name())) return std::unexpected("invalid app name " + quote(t.name()));
  std::string base = util::paths::sys(kUserFileDir).string() + "/.dir_" + t.dir() + "/.app/" + t.name();
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return std::string();
  if (S_ISDIR(st.st_mode)) base += "/main";
  return base;
}

AppExec AppExec::create(bool simu, asio::io_context& io) {
  auto [client, ch] = ::app::client::AppClient::create(simu);
  util::thread::new_thread("app-main", [c = std::move(client), &io]() mutable { std::move(c).deamon(io); });
  return AppExec(std::move(ch), simu, io);
}

void AppExec::dispatch(const orvik::task::Task& t) const {
  auto path = program_path(t);
  if (!path) {
    util::log::warn(kTarget, "app task {} refused: {}", t.id(), path.error());
    // Unless it has been cancelled meanwhile.
    const auto stored = tool().task.load_task(t.id());
    if (stored && !::task::exec::is_final(stored->state())) {
      ::app::exec::AppExecutor{simu_, t.id()}.fail(std::move(path.error()));
    }
    return;
  }
  ::app::task::Task task = app_task(t, std::move(*path));
  if (t.is_parallel()) {
    auto [client, ch] = ::app::client::AppClient::create(simu_);
    (void)ch;  // nothing else reaches this client
    // Runs on the shared io_context like any client's task; no thread waits for it.
    asio::co_spawn(*io_, run_parallel(std::make_shared<::app::client::AppClient>(std::move(client)), std::move(task)),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);  // the panic path, as for the main runner
                   });
    return;
  }
  if (!tx_.send(std::move(task))) util::log::error(kTarget, "app main task fialed.");
}

asio::awaitable<void> AppExec::deamon(AppExec self) {
  auto& store = tool().task;
  event::Receiver rx = store.subscribe();
  // The highest task id handled; tasks at or below it are never looked for in the store.
  std::uint32_t seen = 0;
  // Tasks handed over from the store whose announcement may still come.
  std::set<std::uint32_t> rescued;
  // The waiting APP tasks of this side above the last one handled, in id order.
  const auto take_waiting = [&] {
    for (const auto& w : store.load_running_tasks(self.simu_)) {
      if (w.id() <= seen || w.kind() != orvik::task::APP || w.state() != orvik::task::WAIT) continue;
      seen = w.id();
      rescued.insert(w.id());
      self.dispatch(w);
    }
  };
  // Tasks created before the loop subscribed (start-up has ended every older one) would wait for ever.
  take_waiting();
  for (;;) {
    auto t = co_await common::next_new_task(rx, self.simu_);
    if (!t) {
      take_waiting();  // announcements were lost
      continue;
    }
    // Announcements come in id order: an id below this one will not be announced any more.
    rescued.erase(rescued.begin(), rescued.lower_bound(t->id()));
    if (rescued.erase(t->id()) > 0) continue;
    seen = std::max(seen, t->id());
    if (t->kind() != orvik::task::APP) continue;
    self.dispatch(*t);
  }
}

}  // namespace app

}  // namespace tavrin::exec
