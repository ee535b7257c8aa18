#pragma once
// Work that an operation of a state hands to another executor (the device executor) and waits for.
//
// The one hand-over of the process (util::to_the_end), with one difference on purpose: a device's operation
// waits on something a stopped script no longer needs (a port's open, a device's answer), so the caller's
// cancellation is handed on to it, on the device executor, where the system calls and blocking work keep it
// from theirs. The caller still resumes only once the work has ended, and never after its state has closed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "util/to_the_end.hpp"

namespace lua::exec::io {

/// Runs `op` on `worker` and gives its result (or rethrows its exception) on the caller's executor. A
/// cancellation of the caller is handed on to `op`, on `worker`; the caller resumes once `op` has ended.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor worker, boost::asio::awaitable<T> op) {
  co_return co_await util::to_the_end(std::move(worker), std::move(op), util::CallerCancel::HandedOn);
}

}  // namespace lua::exec::io
