#pragma once
// An io_context run by a thread of its own for a test's scope:
//   test_support::Runtime rt;
//   asio::co_spawn(rt.io, work(), asio::detached);
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace test_support {

/// An io_context run by a thread of its own until the object ends.
struct Runtime {
  Runtime() : guard(io.get_executor()), thread([this] { io.run(); }) {}
  ~Runtime() {
    guard.reset();
    io.stop();
    thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread thread;
};

}  // namespace test_support
