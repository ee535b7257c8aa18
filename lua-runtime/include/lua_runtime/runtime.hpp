#pragma once
// The script runtime: Lua states that run tasks of the task store, one state per client thread.
//
//   auto [client, ch] = lua::client::LuaClient::create(/*simu=*/true);   // builds the state
//   if (!client) ...;                                                     // the build's error
//   util::thread::new_thread("lua-main", [c = std::move(*client)]() mutable { c.deamon(); });
//   ch.send(lua::task::LuaTask{.id = 7, .loop_to = 1, .code = "print(1)"});
//   auto item = ch.out.try_recv();                                        // "1\t\n"
//
// A state (LuaExecutor) has the standard libraries, the asset search paths, the scene pose file, the globals
// `cfg` (its field `simu` picks the robot side of the commands), `lua_stdout` and `need_auto_sync`, and the
// command libraries, and the endless-loop guard (host.hpp: set_guard), counted per task run.
//
// A task runs as Lua coroutines on the client's thread, which runs an io_context of its own: robot commands,
// timers and waits of host functions are operations on it (host.hpp), and the task reacts to pause, resume
// and stop requests of the task store and to robot events between two steps of its coroutine.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lua_runtime/host.hpp"
#include "lua_runtime/task.hpp"
#include "lua/state.hpp"
#include "util/broadcast.hpp"

namespace lua::task {

/// `LuaTask { id: 1, loop_to: 2, code: "x", params: ["a"] }`.
std::string debug(const LuaTask& t);

}  // namespace lua::task

namespace lua::exec {

using Text = std::shared_ptr<const std::string>;

/// The output channel of a state: each item goes to the task record of the current task, then to a
/// broadcast of kCapacity items. Copies share both. Thread: any.
class LuaStdOut {
 public:
  static constexpr std::size_t kCapacity = 64;
  LuaStdOut();
  void set_task_id(std::uint32_t id) const noexcept { task_->store(id, std::memory_order_relaxed); }
  std::uint32_t task_id() const noexcept { return task_->load(std::memory_order_relaxed); }
  /// A receiver of the items sent from now on.
  util::broadcast::Receiver<std::string> listen() const { return tx_.subscribe(); }
  /// Appends `text` to the current task's record (a task the store lacks drops it), then broadcasts it.
  void send(std::string text) const;

 private:
  util::broadcast::Sender<std::string> tx_;
  std::shared_ptr<std::atomic<std::uint32_t>> task_;
};

/// The scene directory (under the data root) and its pose file.
inline constexpr std::string_view kSceneDir = "/data/data/rc/scene";

class Host;

/// One Lua state with its output channel and its robot side.
class LuaExecutor {
 public:
  /// Builds the state (see the top of this file). `io` runs the state's operations; it must be run by the
  /// thread that uses the state. Errors: the Lua error of the failed step.
  static std::expected<std::unique_ptr<LuaExecutor>, lua::Error> create(LuaStdOut out, bool simu,
                                                                        boost::asio::io_context& io);
  ~LuaExecutor();

  /// Runs `task` to its final state (reported to the task store). Runs on the `io` given to create.
  boost::asio::awaitable<void> exec(lua::task::LuaTask task);

  lua_State* state() const noexcept { return L_.get(); }
  bool simu() const noexcept { return simu_; }
  const LuaStdOut& out() const noexcept { return out_; }
  /// Installs or removes the endless-loop guard (benchmarks).
  void set_guard(bool on);

 private:
  LuaExecutor(lua::State L, LuaStdOut out, bool simu);

  LuaStdOut out_;
  lua::State L_;
  bool simu_;
  std::unique_ptr<Host> host_;
};

}  // namespace lua::exec

namespace lua::client {

/// An unbounded queue of tasks; closed once every sending end is gone. A received program's task comes with its
/// place among the programs waiting for their turn (lua::task::Received::turn), which the queue holds until the
/// task is taken to run. Thread: any.
class TaskQueue {
 public:
  void push(lua::task::LuaTask t, std::shared_ptr<const void> turn = {});
  /// The next task, its place given back; none once closed and drained. Blocks.
  std::optional<lua::task::LuaTask> pop();
  void add_sender();
  void drop_sender();

 private:
  struct Queued {
    lua::task::LuaTask task;
    std::shared_ptr<const void> turn;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Queued> q_;
  int senders_ = 0;
};

/// The creator's half: the task sender and the output receiver.
class LuaCh {
 public:
  LuaCh(std::shared_ptr<TaskQueue> q, util::broadcast::Receiver<std::string> out);
  LuaCh(const LuaCh&) = delete;
  LuaCh& operator=(const LuaCh&) = delete;
  LuaCh(LuaCh&& o) noexcept : q_(std::move(o.q_)), out(std::move(o.out)) {}
  ~LuaCh();
  /// Queues `t`, holding `turn` (a received program's place among those waiting for their turn) until the client
  /// takes it to run; false when the client has ended (the place is given back).
  bool send(lua::task::LuaTask t, std::shared_ptr<const void> turn = {}) const;

 private:
  std::shared_ptr<TaskQueue> q_;

 public:
  util::broadcast::Receiver<std::string> out;
};

/// The client half: the state with its queue, run by one thread.
class LuaClient {
 public:
  /// Builds the state for side `simu`. Errors: the state's build error (logged by the caller).
  static std::pair<std::expected<LuaClient, lua::Error>, std::optional<LuaCh>> create(bool simu);
  LuaClient(LuaClient&&) noexcept;
  LuaClient& operator=(LuaClient&&) noexcept;
  ~LuaClient();

  /// Runs the queued tasks one after another until the queue is closed and drained. Blocks the thread.
  void deamon();
  /// Runs one task to its end. Blocks the thread.
  void exec_task(lua::task::LuaTask t);

  const lua::exec::LuaStdOut& out() const noexcept;

 private:
  struct Impl;
  explicit LuaClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lua::client
