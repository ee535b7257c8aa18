#pragma once
// The device executor of the services record (velmar::tool::Tool::devices): an io_context run by a thread of its
// own ("devices") for as long as the record lives, which in the daemon is the life of the process. Callers whose
// own executor may end first (a script's state runs its io_context only while one of its tasks runs) open pooled
// serial ports and Modbus devices on it, and their device work stays off the daemon's io_context threads: a pooled
// port does its I/O on the executor it was opened on, and keeps serving every front end after its opener has gone.
// A caller that may be cancelled hands the work over so that a cancellation cannot outlive it (the script
// runtime's run_on), never with co_spawn(..., use_awaitable) (see docs/DECISIONS.md).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/thread.hpp"

namespace velmar::tool::devices {

class Devices {
 public:
  /// Starts the thread. Thread: start-up; allocates.
  Devices();
  /// Stops the context and joins the thread; what still waits on the executor is dropped with the context.
  /// Ports opened on it must have gone before.
  ~Devices();
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  /// The executor of the device thread. Thread: any.
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  util::thread::JoinHandle<void> thread_;
};

}  // namespace velmar::tool::devices
