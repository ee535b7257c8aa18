#pragma once
// One HTTP/2 connection's work on its thread, in turns. Every handler of the connection (its reads and writes, its
// calls' coroutines, their timers and channels) runs through the connection's `Turns` executor, which queues them
// and runs them one after another in turns: a turn ends once it has run `Budget::units` units of work (each
// handler is one; the connection counts frames and request items too, `Turns::spend`) or lasted `Budget::time`,
// and the rest of the queue waits behind the other connections of the thread (one handler posted to the context).
// So a connection with many busy streams holds its thread for a turn at a time, as a quiet one does, instead of
// putting a handler per stream in the thread's queue for each one of the quiet connection's.
// A connection that had done all its work when its last turn ended starts the next one with `Budget::idle_time`,
// longer than `time`: a quiet call's few handlers (its read, its operation, its reply's write) then run in the
// turn that its request started, instead of waiting behind another turn of a busy connection between them. A busy
// connection, whose turns end with work left, gets `time`.
//
// The queue serialises the connection's handlers as a strand does, on a context run by one thread or by several,
// and like a strand runs at once what is dispatched from inside the connection's turn.
// A handler executed with `blocking.possibly` from a thread of the context (an io_context's), while no turn runs
// there and the connection has nothing queued, starts the connection's turn at once (the completion of its
// socket's read, for one): no hand-over through the context's queue.
//
// The thread's turns are counted, so that a connection can ask whether another connection of the thread is waiting
// for a turn or has had one lately (`others_lately`): one that has the thread to itself may take bigger bites.
//
// Thread: `execute` from any thread; `spend`, `spent` and `others_lately` in the connection's own turn.
// Lifetime: the context's shutdown drops the handlers still queued (they hold the executor, and so the queue).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace util::h2::detail {

class Turns : public std::enable_shared_from_this<Turns> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Budget {
    std::chrono::nanoseconds time;
    unsigned units;
    /// The time of a turn that follows one which left nothing queued.
    std::chrono::nanoseconds idle_time = time;
  };

  /// Turns on `inner`: the executor of the connection's thread (or of the context that serves it), where a turn
  /// is posted.
  Turns(boost::asio::any_io_executor inner, Budget budget);
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  boost::asio::execution_context& context() const noexcept { return context_; }
  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }

  /// Queues `f`. With `may_run_here` (`blocking.possibly`), runs it at once when called from the connection's own
  /// turn, and runs it and the rest of a turn at once when the connection is idle and the calling thread runs the
  /// context outside any turn.
  void execute(std::move_only_function<void()> f, bool may_run_here);

  /// Counts `units` of work in the running turn (none outside it) and says whether the turn is over: a handler
  /// with more to do then lets the thread's other connections run first (posting its continuation).
  bool spend(unsigned units = 1) noexcept;
  /// Whether the running turn is over (false outside it).
  bool spent() const noexcept;
  /// Whether another connection of the context has a turn posted and not yet started, or has had one of the
  /// context's last `turns` turns or one that started within the last `time`.
  bool others_lately(std::uint64_t turns, std::chrono::nanoseconds time) const;

 private:
  friend class TurnService;
  class Posted;
  void schedule();
  /// Schedules the next turn once the context's queue has gone round once more: the events its reactor collects
  /// meanwhile (other connections' reads, for one) are then queued before it.
  void schedule_behind_events();
  void run_turn();
  void drop_queue();

  boost::asio::any_io_executor inner_;
  boost::asio::execution_context& context_;
  boost::asio::io_context* io_;  // `inner_`'s io_context, if it is one's executor: a turn may start in its threads
  Budget budget_;
  class TurnService* service_;
  Turns* next_ = nullptr;  // the service's list
  Turns* prev_ = nullptr;

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  bool scheduled_ = false;  // a turn is running or posted
  bool shut_ = false;       // the context has shut down: handlers are dropped
  bool caught_up_ = true;   // the last turn left nothing queued

  // The running turn's account (its thread only).
  unsigned units_ = 0;
  Clock::time_point ends_{};
};

/// The executor of a connection's `Turns`.
class TurnExecutor {
 public:
  explicit TurnExecutor(std::shared_ptr<Turns> turns) noexcept : turns_(std::move(turns)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return turns_->context();
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  boost::asio::execution::outstanding_work_t query(boost::asio::execution::outstanding_work_t) const noexcept {
    return work_ ? boost::asio::execution::outstanding_work_t(boost::asio::execution::outstanding_work.tracked)
                 : boost::asio::execution::outstanding_work_t(boost::asio::execution::outstanding_work.untracked);
  }

  TurnExecutor require(boost::asio::execution::blocking_t::never_t) const {
    TurnExecutor e = *this;
    e.never_ = true;
    return e;
  }
  TurnExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    TurnExecutor e = *this;
    e.never_ = false;
    return e;
  }
  TurnExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t) const {
    TurnExecutor e = *this;
    if (!e.work_) e.work_ = boost::asio::prefer(turns_->inner(), boost::asio::execution::outstanding_work.tracked);
    return e;
  }
  TurnExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t) const {
    TurnExecutor e = *this;
    e.work_ = nullptr;
    return e;
  }

  template <class F>
  void execute(F&& f) const {
    turns_->execute(std::move_only_function<void()>(std::forward<F>(f)), !never_);
  }

  friend bool operator==(const TurnExecutor& a, const TurnExecutor& b) noexcept {
    return a.turns_ == b.turns_ && a.never_ == b.never_;
  }
  friend bool operator!=(const TurnExecutor& a, const TurnExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<Turns> turns_;
  /// `prefer(outstanding_work.tracked)`'s promise: the context counts work while this copy lives (empty: none).
  boost::asio::any_io_executor work_;
  bool never_ = false;
};

}  // namespace util::h2::detail
