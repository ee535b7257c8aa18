#pragma once
// Runs a coroutine to its end on a fresh io_context of the calling thread and gives its result; an exception
// thrown inside is rethrown here.
//   auto id = test_support::run(robot.movej(pose, param));
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace test_support {

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    // co_spawn wants a default-constructible result; the value goes through `out` instead.
    std::optional<T> out;
    auto keep = [](boost::asio::awaitable<T> inner, std::optional<T>& dst) -> boost::asio::awaitable<void> {
      dst.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(io, keep(std::move(a), out), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace test_support
