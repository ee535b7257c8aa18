#pragma once
// Work handed to another executor that runs to its end wherever its caller goes: a system call of several steps
// (a power-down), blocking work on a process pool, a device's operation on the device executor.
//   auto r = co_await util::to_the_end(kSteps.get().get_executor(), steps(robot));   // a coroutine
//   auto size = [path] { return size_of(path); };                                     // a function
//   auto n = co_await util::to_the_end(kFiles.get().get_executor(), std::move(size));
//
// co_spawn(where, work, use_awaitable) will not do, for two reasons. It hands the caller's cancellation to `where`
// as a plain pointer into the caller's cancellation slot, which the caller frees once it resumes: a forward still
// on its way then runs on freed memory. And the work resumes its caller through the caller's executor, which may be
// gone by then: a script's state runs its io_context only while one of its tasks runs, and destroys it when its
// connection ends. Here the caller waits on a channel of its own frame, which the end of its executor destroys
// with the frame; the work wakes it, through a post to its executor, only while it waits, and runs on to its end
// either way.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace util {

/// What the work of to_the_end is told of its caller's cancellation.
enum class CallerCancel : std::uint8_t {
  Kept,      ///< nothing: once begun, the work runs to its end whatever cancels its caller
  HandedOn,  ///< handed on to the work, on its executor (work that waits on something cancellable may end early);
             ///< the caller still resumes only once the work has ended
};

namespace to_the_end_detail {

/// What a caller and the work it handed over share: whether the work has ended, the caller's wake-up while it
/// waits, and the work's cancellation (CallerCancel::HandedOn). Thread: any; wait() on the caller's executor,
/// the rest of the work's side on the work's strand.
class Join : public std::enable_shared_from_this<Join> {
 public:
  explicit Join(boost::asio::any_io_executor work);
  Join(const Join&) = delete;
  Join& operator=(const Join&) = delete;
  ~Join();

  /// The strand of the work's executor where the work runs (and its cancellation is emitted).
  const boost::asio::any_io_executor& work_executor() const noexcept { return work_; }
  boost::asio::cancellation_slot work_slot() noexcept { return cancel_.slot(); }
  /// The caller's side: returns on the caller's executor once ended() has been called (at once when it has),
  /// whatever cancels the caller meanwhile. The caller's throw_if_cancelled must be off. Once.
  boost::asio::awaitable<void> wait();
  /// The work's side, once its outcome is stored: wakes the caller if it waits. Once.
  void ended() noexcept;
  /// Hands every cancellation the caller's `slot` gets from now on to the work, until it has ended. `self` is
  /// this join (the forward holds it: it may come after the caller has gone).
  static void hand_on(boost::asio::cancellation_slot slot, const std::shared_ptr<Join>& self);

 private:
  struct Waiting;
  const boost::asio::any_io_executor work_;
  boost::asio::cancellation_signal cancel_;  // emitted on work_ only
  std::mutex m_;
  bool ended_ = false;           // guarded by m_
  Waiting* waiting_ = nullptr;   // the caller's wake-up while it waits; guarded by m_
};

/// The work's outcome, taken by the caller once the work has ended. An exception is handed over whole (the
/// outcome keeps no reference to it): the caller that handles it releases it on its own thread, never the work's
/// side, which may drop the outcome while the caller still reads the exception.
template <class T>
struct Outcome : Join {
  using Join::Join;
  std::optional<T> value;
  std::exception_ptr error;
  T take() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    return std::move(*value);
  }
};

template <>
struct Outcome<void> : Join {
  using Join::Join;
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
  }
};

template <class T>
boost::asio::awaitable<void> run(boost::asio::awaitable<T> work, std::shared_ptr<Outcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      out->value.emplace(co_await std::move(work));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->ended();
}

/// The spawn's completion: it holds the join, whose signal the spawn touches until then.
struct Keep {
  std::shared_ptr<Join> join;
  void operator()(const std::exception_ptr&) const noexcept {}
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F f) {
  co_return f();
}

}  // namespace to_the_end_detail

/// Runs `work` as a task of its own on a strand of `where` and gives its outcome (its value, or its exception
/// rethrown) on the caller's executor.
/// - A caller cancelled before the call gets operation_aborted (thrown), and nothing runs.
/// - Once begun, the work runs to its end on `where`. A cancellation of the caller meanwhile reaches it only with
///   CallerCancel::HandedOn; the caller resumes once the work has ended, and its next wait reports the
///   cancellation.
/// - A caller whose executor is not run meanwhile resumes when it runs again; one whose executor is destroyed
///   meanwhile is destroyed with it, never resumed, and the work ends on `where` all the same.
/// `where` must outlive the work: a pool of the process (util::ProcessPool), the process's workers, the device
/// executor. It may be the caller's own executor.
template <class T>
boost::asio::awaitable<T> to_the_end(boost::asio::any_io_executor where, boost::asio::awaitable<T> work,
                                     CallerCancel cancel = CallerCancel::Kept) {
  namespace asio = boost::asio;
  namespace d = to_the_end_detail;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  auto out = std::make_shared<d::Outcome<T>>(std::move(where));
  const asio::cancellation_slot slot =
      cancel == CallerCancel::HandedOn ? out->work_slot() : asio::cancellation_slot();
  asio::co_spawn(out->work_executor(), d::run(std::move(work), out),
                 asio::bind_cancellation_slot(slot, d::Keep{out}));
  if (cancel == CallerCancel::HandedOn) d::Join::hand_on(state.slot(), out);
  // The wait itself is never cut short: a cancellation that comes meanwhile is for the caller's next wait.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await out->wait();
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return out->take();
}

/// The same for a plain function (blocking work on a pool): runs `f()` on `where`, out of reach of the caller's
/// cancellation, and gives its result or rethrows its exception. `f` owns what it reads (the caller's frame may go
/// before it ends). Pass it from a local: GCC 12 destroys a lambda made inside the co_await expression twice.
template <class F>
  requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> to_the_end(boost::asio::any_io_executor where, F f) {
  co_return co_await to_the_end(std::move(where), to_the_end_detail::call(std::move(f)));
}

}  // namespace util
