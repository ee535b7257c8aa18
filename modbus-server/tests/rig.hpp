#pragma once
// The simulated robot of this test program. Robot slots are process-wide and set once, so the program builds
// the robot once (the first run() call) and every test shares it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "util/reactors.hpp"

namespace modbus_test {

boost::asio::io_context& io();
/// The servers' threads of this test program (orvik_modbus_server::make_homes), kept to its end.
util::Reactors& homes();

/// Runs `a` on the shared runtime and waits for it (at most 20 s).
template <class T>
T run(boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(io(), std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish";
    std::abort();
  }
  return f.get();
}

}  // namespace modbus_test
