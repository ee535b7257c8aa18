#pragma once
// Blocking work (file reads, directory listings) of the command handle, moved off the asynchronous workers
// onto a small pool of threads of its own; the caller's coroutine resumes on its own executor.
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "rc/error.hpp"
#include "util/to_the_end.hpp"

namespace velmar::cmd::detail {

/// The pool: two threads named "orvik-blocking", made on first use and never destroyed (`util::ProcessPool`).
boost::asio::thread_pool& blocking_pool();

/// Runs `f()` on the pool and gives its Result; a worker that ends without one (an exception) gives Io of kind
/// Other. The work is not cancellable: a caller cancelled meanwhile resumes when it ends (and its next wait
/// reports the cancellation); one whose executor has gone meanwhile is never resumed (util::to_the_end).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  try {
    co_return co_await util::to_the_end(blocking_pool().get_executor(), std::move(f));
  } catch (const std::exception&) {
    co_return std::unexpected(Error::io(error::IoError{controller::cmd::state::IoKind::Other, std::nullopt}));
  }
}

}  // namespace velmar::cmd::detail
