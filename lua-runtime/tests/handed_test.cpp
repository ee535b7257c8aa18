// Work handed to the device executor by an operation whose caller is cancelled or goes away meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "handed.hpp"
#include "test_support/eventually.hpp"

namespace file_handed_test {
namespace {

namespace asio = boost::asio;
using test_support::eventually;

// The device executor: one thread, which a test can hold.
class Devices {
 public:
  Devices() : thread_([this] { io_.run(); }) {}
  ~Devices() {
    drain();
    guard_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Holds the thread until `gate` is ready; returns once it is held.
  void hold(std::shared_future<void> gate) {
    std::promise<void> held;
    asio::post(io_, [&held, gate] {
      held.set_value();
      gate.wait();
    });
    held.get_future().wait();
  }
  // Returns once everything posted so far has run.
  void drain() {
    std::promise<void> done;
    asio::post(io_, [&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// The caller is cancelled just as the work ends: the result is on its way to the caller's thread, and the
// device thread is busy, so anything the cancellation hands to it runs after the caller has gone on. It must
// not reach back into the caller's state by then.
TEST(Handed, CallerCancelledAsTheWorkEnds) {
  Devices devices;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<void> free_work, free_devices;
  std::shared_future<void> work_gate = free_work.get_future().share();
  std::atomic<bool> working{false}, returned{false}, resumed{false};
  asio::cancellation_signal cancel;
  int got = 0;
  auto work = [&]() -> asio::awaitable<int> {
    working = true;
    work_gate.wait();
    returned = true;
    co_return 5;
  };
  auto caller = [&]() -> asio::awaitable<void> {
    got = co_await lua::exec::io::run_on(devices.executor(), work());
    resumed = true;
  };
  asio::post(io, [&] { asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::detached)); });
  ASSERT_TRUE(eventually([&] { return working.load(); }));
  asio::post(io, [&] {
    free_work.set_value();
    (void)eventually([&] { return returned.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the result is on its way to this thread
    devices.hold(free_devices.get_future().share());
    cancel.emit(asio::cancellation_type::terminal);
  });
  ASSERT_TRUE(eventually([&] { return resumed.load(); }));
  EXPECT_EQ(got, 5);  // the work ran to its end and its result came back
  free_devices.set_value();
  devices.drain();  // what the cancellation handed to the device thread has run
  guard.reset();
  runner.join();
}

// A state closes outside a run of its executor while one of its operations waits for device work: the pending
// call is cancelled (its marker is collected) from the closing thread, and the executor goes with the state.
// The work ends later and must neither resume nor cancel anything of the state.
TEST(Handed, CallerGoneWithItsExecutorBeforeTheWorkEnds) {
  Devices devices;
  std::promise<void> free_work;
  std::shared_future<void> work_gate = free_work.get_future().share();
  std::atomic<bool> working{false}, resumed{false};
  auto work = [&]() -> asio::awaitable<int> {
    working = true;
    work_gate.wait();
    co_return 5;
  };
  auto caller = [&]() -> asio::awaitable<void> {
    (void)co_await lua::exec::io::run_on(devices.executor(), work());
    resumed = true;
  };
  {
    auto cancel = std::make_unique<asio::cancellation_signal>();
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, caller(), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    while (!working.load()) io->run_one_for(std::chrono::milliseconds(10));
    cancel->emit(asio::cancellation_type::terminal);
    io.reset();
    cancel.reset();
  }
  free_work.set_value();
  devices.drain();
  devices.drain();
  EXPECT_FALSE(resumed.load());
}

}  // namespace
}  // namespace file_handed_test
