#pragma once
// User apps: executable files of the user file tree run as child processes on behalf of a task of kind APP.
// An app client runs the tasks it is handed one at a time: it starts the program (in a process group of its
// own, standard output on a pipe), appends what the program writes to the task's output, repeats the program
// `loop_to` times (0: until the task is stopped), and reports the task's begin and end through the task store.
// A cancel (Interrupting) kills the program's whole group and ends the task Interrupt with "stop"; a program
// that cannot be started ends it Fail with the system's text (e.g. "No such file or directory (os error 2)").
//   auto [client, ch] = app::client::AppClient::create(/*simu=*/true);
//   ch.send(app::task::Task{id, 1, "/data/user/file/.dir_/.app/demo", {}});
//   client.deamon(io);                               // on a thread of its own: until every AppCh is gone
// The task store and the robot slots (velmar::TOOL, RC_REAL/RC_SIMU) must be filled; an empty one is fatal.
// Log targets "app::client" and "app::exec".
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace velmar {
class Velmar;
}

namespace app {

namespace task {

/// One app task as a client runs it.
struct Task {
  std::uint32_t id = 0;       ///< the task's id in the task store
  std::uint32_t loop_to = 0;  ///< runs; 0: again and again until the task is stopped
  std::string path;           ///< the program; empty when it was not found
  std::vector<std::string> params;  ///< the program's arguments
  friend bool operator==(const Task&, const Task&) = default;
};

/// `Task { id: 1, loop_to: 3, path: "/p", params: ["a", "b"] }`.
std::string debug(const Task& t);

}  // namespace task

namespace client {

/// The robot side of a client.
struct AppCfg {
  bool simu = false;
  /// The simulated robot's instance when `simu`, else the real one's; an empty slot takes the panic path.
  velmar::Velmar& get_rc() const;
};

namespace detail {
/// An unbounded first-in, first-out queue of tasks, closed for the receiver once every sender is gone.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<task::Task> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

/// The sending end of a client's queue. Copies send into the same queue. Thread: any.
class AppCh {
 public:
  explicit AppCh(std::shared_ptr<detail::Queue> q);
  AppCh(const AppCh& o);
  AppCh(AppCh&& o) noexcept : q_(std::move(o.q_)) {}
  AppCh& operator=(const AppCh&) = delete;
  AppCh& operator=(AppCh&&) = delete;
  ~AppCh();
  /// Queues `t` without waiting; false (the task dropped) once the client has ended.
  bool send(task::Task t) const;

 private:
  std::shared_ptr<detail::Queue> q_;
};

class AppClient {
 public:
  /// A client of the robot side `simu` with an empty queue, and the sending end of that queue.
  static std::pair<AppClient, AppCh> create(bool simu);

  AppClient(AppClient&&) noexcept = default;
  AppClient& operator=(AppClient&&) noexcept = default;
  ~AppClient();

  /// Takes the queued tasks one by one and runs each with exec_task on `io` to its end before taking the next;
  /// returns once the queue is empty and every AppCh is gone. Blocks the calling thread (a thread of its own:
  /// "app-main"); `io` must be run by other threads.
  void deamon(boost::asio::io_context& io) &&;

  /// Runs one task (see the file comment). Reports every outcome through the task store, nothing to the
  /// caller. A task that has already ended (cancelled while it waited in the queue) or is not in the store is
  /// skipped. Its events are watched from before its begin, so a cancel in between is not lost.
  boost::asio::awaitable<void> exec_task(task::Task t);

  std::uint32_t task_id() const noexcept { return task_id_; }
  const AppCfg& cfg() const noexcept { return cfg_; }

 private:
  AppClient(std::shared_ptr<detail::Queue> q, bool simu) : q_(std::move(q)), cfg_{simu} {}
  std::shared_ptr<detail::Queue> q_;
  std::uint32_t task_id_ = 0;
  AppCfg cfg_;
};

}  // namespace client

namespace exec {

/// The reports of the client's current task.
struct AppExecutor {
  bool simu = false;
  std::uint32_t task_id = 0;
  /// Appends `text` to the task's output.
  void stdout(std::string text) const;
  /// Ends the task Fail with the error's text and "\r\n", and appends the same text to its output.
  void run_error(const std::error_code& e) const;
  /// As run_error, with a text of the caller's.
  void fail(std::string text) const;
};

}  // namespace exec

}  // namespace app
