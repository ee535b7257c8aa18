#pragma once
// Blocking work (file reads, directory listings) of the command handle, moved off the asynchronous workers
// onto a small pool of threads of its own; the caller's coroutine resumes on its own executor.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "rc/error.hpp"

namespace velmar::cmd::detail {

/// The pool: two threads named "orvik-blocking", made on first use and never destroyed (`util::ProcessPool`).
boost::asio::thread_pool& blocking_pool();

/// Runs `f()` on the pool and gives its Result; a worker that ends without one (an exception) gives Io of kind
/// Other. The work is not cancellable: a caller cancelled meanwhile resumes when it ends (and its next wait
/// reports the cancellation).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto work = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  try {
    // No cancellation slot: co_spawn would hand the caller's cancellation to the pool by a pointer into the
    // caller's slot, which the pool may run after the work has ended and the caller has freed that slot.
    co_return co_await boost::asio::co_spawn(
        blocking_pool(), std::move(work),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  } catch (const std::exception&) {
    co_return std::unexpected(Error::io(error::IoError{controller::cmd::state::IoKind::Other, std::nullopt}));
  }
}

}  // namespace velmar::cmd::detail
