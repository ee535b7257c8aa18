#pragma once
// A script client of the simulated side on a thread of its own, over the task library's services fixture:
// tests start programs as tasks and read their records.
#include <stdexcept>
#include <thread>

#include "lua_runtime/runtime.hpp"
#include "rc/task/exec.hpp"
#include "task/testing/services.hpp"

namespace lua_test {

using namespace std::chrono_literals;

inline velmar::tool::task::TaskExec& store() { return task_test::services().task; }

/// The simulated robot in its slot, once per process.
inline void robot_once() {
  static const bool once = [] {
    if (!velmar::get(true)) {
      auto* sim = new task_test::SimRobot(true);  // lives as long as the process, like the slot it fills
      velmar::RC_SIMU.set(std::move(sim->rc));
    }
    return true;
  }();
  (void)once;
}

struct ScriptClient {
  ScriptClient() {
    robot_once();
    auto [c, ch_] = lua::client::LuaClient::create(true);
    if (!c) throw std::runtime_error(c.error().text);
    ch.emplace(std::move(*ch_));
    thread = std::thread([c = std::move(*c)]() mutable { c.deamon(); });
  }
  ~ScriptClient() {
    ch.reset();
    thread.join();
  }
  std::uint32_t start(std::string code) {
    orvik::task::Task t;
    t.set_state(orvik::task::WAIT);
    t.set_is_simu(true);
    t.set_loop_to(1);
    const std::uint32_t id = store().new_task(t, false);
    ch->send(lua::task::LuaTask{id, 1, std::move(code), {}});
    return id;
  }
  std::optional<lua::client::LuaCh> ch;
  std::thread thread;
};

inline orvik::task::Task record(std::uint32_t id) { return store().load_task(id).value(); }

inline orvik::task::Task finished(std::uint32_t id, std::chrono::milliseconds limit = 30s) {
  EXPECT_TRUE(task_test::eventually([&] { return task::exec::is_final(record(id).state()); }, limit));
  return record(id);
}

/// Runs `code` to its end; its output, or the failure's message.
inline std::string run(ScriptClient& c, std::string code) { return finished(c.start(std::move(code))).stdout(); }

}  // namespace lua_test
