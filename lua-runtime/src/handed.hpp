#pragma once
// Work that an operation of a state hands to another executor (the device executor) and waits for.
//
// co_spawn(..., use_awaitable) will not do here. It forwards the caller's cancellation to the other executor as a
// plain pointer into the caller's cancellation slot, which the caller frees once it resumes: a forward still on
// its way then runs on freed memory. And the spawned work resumes its caller through the caller's executor,
// which is gone once the state has closed outside a run of it (its pending calls cancelled as their markers are
// collected). Here the caller's cancellation reaches the work through a signal that the work shares, and the work
// resumes its caller only while the caller still waits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lua::exec::io {

namespace detail {

template <class T>
struct Handed {
  Handed(boost::asio::any_io_executor caller, boost::asio::any_io_executor worker)
      : caller(std::move(caller)), worker(std::move(worker)) {}

  boost::asio::any_io_executor caller;
  boost::asio::any_io_executor worker;
  // The worker's side: the work's cancellation, whether it has ended, what it gave.
  boost::asio::cancellation_signal cancel;
  bool done = false;
  std::optional<T> out;
  std::exception_ptr error;
  std::mutex m;
  bool waiting = true;  // the caller's frame exists; guarded by m
  // The caller's side. The timer lives in the caller's frame: the shared state may outlive the caller's executor.
  boost::asio::steady_timer* timer = nullptr;
  bool ended = false;
};

template <class T>
boost::asio::awaitable<void> work(boost::asio::awaitable<T> op, std::shared_ptr<Handed<T>> h) {
  try {
    h->out.emplace(co_await std::move(op));
  } catch (...) {
    h->error = std::current_exception();
  }
  h->done = true;
  std::lock_guard g(h->m);
  if (h->waiting) {
    boost::asio::post(h->caller, [h] {
      h->ended = true;
      h->timer->cancel();
    });
  }
}

}  // namespace detail

/// Runs `op` on `worker` and gives its result (or rethrows its exception) on the caller's executor. A
/// cancellation of the caller is handed on to `op`, on `worker`; the caller resumes once `op` has ended.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor worker, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto h = std::make_shared<detail::Handed<T>>(co_await asio::this_coro::executor, worker);
  asio::steady_timer timer(h->caller, asio::steady_timer::time_point::max());
  h->timer = &timer;
  struct Leave {
    detail::Handed<T>& h;
    ~Leave() {
      std::lock_guard g(h.m);
      h.waiting = false;
    }
  } leave{*h};  // ends the waiting before the timer goes
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  // The work's cancellation state lives in `h->cancel` and is touched until the spawn's completion handler runs,
  // after the work's own frame has gone: that handler holds the shared state.
  asio::co_spawn(worker, detail::work(std::move(op), h),
                 asio::bind_cancellation_slot(h->cancel.slot(), [h](const std::exception_ptr&) {}));
  // The forward holds the shared state: it may run on `worker` after the caller has gone on.
  if (asio::cancellation_slot slot = state.slot(); slot.is_connected()) {
    slot.assign([h](asio::cancellation_type type) {
      asio::post(h->worker, [h, type] {
        if (!h->done) h->cancel.emit(type);
      });
    });
  }
  while (!h->ended) {
    // Bound to no slot, so the forward stays in the caller's slot.
    (void)co_await timer.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  if (h->error) std::rethrow_exception(h->error);
  co_return std::move(*h->out);
}

}  // namespace lua::exec::io
