#pragma once
// The app execution daemon of one robot side: takes the new tasks of kind APP of its side from the task event
// broadcast, finds their program and hands them to app clients (daemon/app.hpp): non-parallel tasks, in
// order, to the one main client on the thread "app-main", each parallel task to a client of its own whose task
// runs on the io_context (no thread waits for it).
//   auto exec = tavrin::exec::app::AppExec::create(/*simu=*/true, io);         // starts "app-main"
//   asio::co_spawn(io, tavrin::exec::app::AppExec::deamon(std::move(exec)), asio::detached);
// The program of a task is "/data/user/file/.dir_<dir>/.app/<name>", or the file "main" inside it when that is
// a directory; empty (the task then fails with the system's text) when nothing is there. A `dir` or `name`
// that holds "/" or a NUL byte, or is "." or "..", is refused: the task ends Fail with a text saying so.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "daemon/app.hpp"
#include "orvik/task.pb.h"
#include "rc/task/event.hpp"

namespace tavrin::exec {

namespace common {

/// The next new task of the side `simu` (a task whose `is_simu` equals it) announced on `rx`, of any kind.
/// Lost events are logged (Error, target "tavrin::exec::common", "rc event recv failed.") and the wait goes
/// on.
boost::asio::awaitable<orvik::task::Task> wait_new_task(::task::event::Receiver& rx, bool simu);

/// As wait_new_task, but gives none after lost events (once logged), so that the caller can look for the
/// tasks whose announcement was lost.
boost::asio::awaitable<std::optional<orvik::task::Task>> next_new_task(::task::event::Receiver& rx, bool simu);

}  // namespace common

namespace app {

/// The program of an app task. Errors: the text the task fails with for a refused `dir` or `name`.
/// Thread: any; reads the file system.
std::expected<std::string, std::string> program_path(const orvik::task::Task& t);

class AppExec {
 public:
  /// The daemon of side `simu`; starts the main client on the thread "app-main", running its tasks on `io`.
  static AppExec create(bool simu, boost::asio::io_context& io);

  /// The daemon's loop; never completes on its own. Spawn it on `io` and drop the handle. Tasks whose
  /// announcement it did not receive are found in the task store: when the loop starts (tasks created before
  /// it subscribed) and after lost events (the broadcast ran ahead of the loop), every task of kind APP of the
  /// side that still waits, above the last one handled, is handed over in id order.
  static boost::asio::awaitable<void> deamon(AppExec self);

  bool simu() const noexcept { return simu_; }

 private:
  AppExec(::app::client::AppCh tx, bool simu, boost::asio::io_context& io)
      : tx_(std::move(tx)), simu_(simu), io_(&io) {}
  /// Hands one new task over (or fails it when its names are refused).
  void dispatch(const orvik::task::Task& t) const;

  ::app::client::AppCh tx_;
  bool simu_;
  boost::asio::io_context* io_;
};

}  // namespace app

}  // namespace tavrin::exec
