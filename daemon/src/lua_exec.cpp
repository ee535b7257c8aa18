#include "daemon/lua_exec.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <expected>
#include <map>
#include <mutex>
#include <set>

#include "daemon/app_exec.hpp"
#include "lua_runtime/stored.hpp"
#include "rc/error.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/commands.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace tavrin::exec::lua {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavrin::exec::lua";

velmar::tool::Tool& tool() {
  velmar::tool::Tool* t = velmar::get_tool();
  if (t == nullptr) util::panic("lua exec: the process-wide services are missing");
  return *t;
}

/// The texts of the received programs announced to a daemon that has not taken them yet, by task id, each with
/// its place among the programs waiting for their turn.
struct Handed {
  struct Text {
    std::shared_ptr<const std::string> code;
    std::shared_ptr<const void> turn;
    std::shared_ptr<const void> file;
  };
  std::mutex mutex;
  std::map<std::uint32_t, Text> texts;  // guarded by mutex
};
Handed& handed() {
  static auto* h = new Handed;  // never destroyed: a server's strand may still hand one over at the exit
  return *h;
}

/// The text handed over with the task `id`, taken; none when there is none. The texts of earlier tasks that
/// have ended without being taken (stopped while they waited) go with it, and their places.
Handed::Text take_handed(std::uint32_t id) {
  Handed& h = handed();
  std::lock_guard lock(h.mutex);
  Handed::Text text;
  if (const auto it = h.texts.find(id); it != h.texts.end()) {
    text = std::move(it->second);
    h.texts.erase(it);
  }
  std::erase_if(h.texts, [&](const auto& e) {
    if (e.first > id) return false;
    const auto t = tool().task.load_task(e.first);
    return !t || ::task::exec::is_final(t->state());
  });
  return text;
}

}  // namespace

std::uint32_t new_received_task(orvik::task::Task record, std::shared_ptr<const std::string> code,
                                std::shared_ptr<const void> turn, std::shared_ptr<const void> file) {
  Handed& h = handed();
  // Held across the record's creation, which announces it: a daemon told of the task finds its text.
  std::lock_guard lock(h.mutex);
  const std::uint32_t id = tool().task.new_task(std::move(record), true);
  h.texts.emplace(id, Handed::Text{std::move(code), std::move(turn), std::move(file)});
  return id;
}

void fail_task(std::uint32_t id, const std::string& text) {
  auto& store = tool().task;
  const auto stored = store.load_task(id);
  if (!stored || ::task::exec::is_final(stored->state())) return;
  const std::string msg = text + "\r\n";
  store.add_task_stdout(id, std::make_shared<const std::string>(msg));
  store.set_task_state(id, orvik::task::FAIL, msg);
}

LuaExec LuaExec::create(bool simu) {
  // A start by the name of a received program whose file was removed is refused with the reason, not created to fail.
  velmar::cmd::task::set_lua_start_check(&::lua::task::removed_at_start);
  auto [client, ch] = ::lua::client::LuaClient::create(simu);
  if (!client) util::panic("lua main client: " + client.error().text);
  util::thread::new_thread("lua-main", [c = std::move(*client)]() mutable { c.deamon(); });
  return LuaExec(std::move(*ch), simu);
}

std::optional<LuaCodeCh> LuaExec::take_code_ch() {
  if (code_taken_) return std::nullopt;
  code_taken_ = true;
  return std::move(ch_.out);
}

void LuaExec::dispatch(const orvik::task::Task& t) const {
  if (t.kind() != orvik::task::LUA) return;
  std::expected<std::string, std::string> code;
  auto handed_over = take_handed(t.id());
  if (handed_over.code) {
    code = *handed_over.code;
  } else {
    code = ::lua::task::read_program(t.dir(), t.name());
  }
  if (!code) {
    util::log::warn(kTarget, "lua task {}: {}", t.id(), code.error());
    fail_task(t.id(), code.error());
    return;
  }
  ::lua::task::LuaTask task{t.id(), t.loop_to(), std::move(*code), {t.params().begin(), t.params().end()},
                            std::move(handed_over.file)};
  auto turn = std::move(handed_over.turn);
  handed_over = {};  // the task holds the text now
  if (t.is_parallel()) {
    auto [client, ch] = ::lua::client::LuaClient::create(simu_);
    if (!client) {
      util::log::error(kTarget, "lua task {}: the Lua state failed: {}", t.id(), client.error().text);
      fail_task(t.id(), client.error().text);
      return;
    }
    ch.reset();  // nobody else feeds or reads this client
    util::thread::new_thread("lua-subs", [c = std::move(*client), task = std::move(task)]() mutable {
      c.exec_task(std::move(task));
    });
    return;
  }
  if (!ch_.send(std::move(task), std::move(turn))) util::log::error(kTarget, "lua main task fialed.");
}

asio::awaitable<void> LuaExec::deamon(LuaExec self) {
  auto& store = tool().task;
  ::task::event::Receiver rx = store.subscribe();
  std::uint32_t seen = 0;
  std::set<std::uint32_t> rescued;
  const auto take_waiting = [&] {
    for (const auto& w : store.load_running_tasks(self.simu_)) {
      if (w.id() <= seen || w.kind() != orvik::task::LUA || w.state() != orvik::task::WAIT) continue;
      // Programs of the multi-VM server run on their connection's own client, never here.
      if (w.is_parallel() && w.name().starts_with(".raw.")) continue;
      seen = w.id();
      rescued.insert(w.id());
      self.dispatch(w);
    }
  };
  take_waiting();
  for (;;) {
    auto t = co_await common::next_new_task(rx, self.simu_);
    if (!t) {
      take_waiting();
      continue;
    }
    rescued.erase(rescued.begin(), rescued.lower_bound(t->id()));
    if (rescued.erase(t->id()) > 0) continue;
    seen = std::max(seen, t->id());
    self.dispatch(*t);
  }
}

}  // namespace tavrin::exec::lua
