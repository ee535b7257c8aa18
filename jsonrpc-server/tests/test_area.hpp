#pragma once
// A small area for the facility's tests: plain methods, typed methods and one subscription.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "jsonrpc_server/rpc.hpp"

namespace jsonrpc_server::testing {

/// What the test area's subscriptions did, shared with the test.
struct Probe {
  std::atomic<int> accepted{0};
  std::atomic<int> pumps_ended{0};
  std::atomic<int> calls{0};
  std::atomic<int> sleeping{0};  // "sleep" calls under way, cancelled ones until they have ended
};

/// "echo" (answers its params text, or null), "count" (adds one to probe.calls, answers {}), "fail" (-32001
/// "error: boom" through map_err), "big" (a string result of N bytes, N the params number; adds one to probe.calls), "sleep" (waits
/// the params' milliseconds, answers them; counted in probe.sleeping meanwhile), "get_interval" (typed: SubscribeRequest in and out, the default
/// when no request), "sub_ticks"/"unsub_ticks" (typed: sends 0, 1, 2 ... every interval_min ms, at most
/// interval_max notifications when not 0, then waits until closed; a failed send ends it at once), "sub_drop" (drops the pending subscription
/// unanswered).
rpc::Methods test_methods(std::shared_ptr<Probe> probe);

/// Runs `a` on `io` until it completes (io is restarted first, then run until the result is ready).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  io.restart();
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}

}  // namespace jsonrpc_server::testing
