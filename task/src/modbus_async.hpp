#pragma once
// Waiting helpers of the Modbus pool, none tied to an execution context (the pool outlives the executors of
// its callers): a result handed over from a plain thread, an asynchronous lock, and a worker thread that runs
// blocking jobs one after another. Every wait here can be cancelled (a time limit raced against it).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmar::tool::modbus::detail {

/// A value one side completes (from any thread) and one coroutine awaits.
template <class R>
class Pending : public std::enable_shared_from_this<Pending<R>> {
 public:
  /// Hands `value` to the waiter (or keeps it for a later wait). Only the first completion counts.
  void complete(R value) {
    std::move_only_function<void(std::optional<R>)> w;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return;
      }
      w = std::move(waiter_);
      waiter_ = nullptr;
    }
    w(std::move(value));
  }

  /// The value once completed; nullopt when the wait was cancelled. The waiting keeps its executor busy, so
  /// an io_context run without a guard does not return meanwhile. Call once.
  boost::asio::awaitable<std::optional<R>> wait() {
    auto self = this->shared_from_this();
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<R>)>(
        [self](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(self->mutex_);
          if (self->value_) {
            std::optional<R> v = std::move(self->value_);
            self->value_.reset();
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
            return;
          }
          self->waiter_ = [h = std::move(handler), work = boost::asio::make_work_guard(ex)](std::optional<R> v) mutable {
            auto target = work.get_executor();
            boost::asio::post(target, [h = std::move(h), v = std::move(v)]() mutable {
              boost::asio::get_associated_cancellation_slot(h).clear();
              std::move(h)(std::move(v));
            });
          };
          lock.unlock();
          if (slot.is_connected()) {
            std::weak_ptr<Pending> weak = self;
            slot.assign([weak](boost::asio::cancellation_type) {
              auto p = weak.lock();
              if (!p) return;
              std::move_only_function<void(std::optional<R>)> w;
              {
                std::lock_guard l(p->mutex_);
                w = std::move(p->waiter_);
                p->waiter_ = nullptr;
              }
              if (w) w(std::nullopt);
            });
          }
        },
        boost::asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::optional<R> value_;                                    // completed before the wait
  std::move_only_function<void(std::optional<R>)> waiter_;  // the suspended wait
};

/// An asynchronous lock granted in the order of the requests. Thread: any.
class AsyncMutex {
 public:
  /// Takes the lock, waiting for it; false when the wait was cancelled (the lock is not held then).
  boost::asio::awaitable<bool> lock() {
    std::shared_ptr<Pending<bool>> entry;
    {
      std::lock_guard l(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return true;
      }
      entry = std::make_shared<Pending<bool>>();
      waiters_.push_back(entry);
    }
    if (co_await entry->wait()) co_return true;
    {
      std::lock_guard l(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == entry) {
          waiters_.erase(it);
          co_return false;
        }
      }
    }
    unlock();  // granted while the wait was being cancelled: pass it on
    co_return false;
  }

  /// Hands the lock to the next waiter, or frees it.
  void unlock() {
    std::shared_ptr<Pending<bool>> next;
    {
      std::lock_guard l(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->complete(true);
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Pending<bool>>> waiters_;
};

/// The lock held for a scope.
class Locked {
 public:
  explicit Locked(AsyncMutex& m) noexcept : m_(&m) {}
  Locked(Locked&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Locked& operator=(Locked&&) = delete;
  ~Locked() {
    if (m_ != nullptr) m_->unlock();
  }

 private:
  AsyncMutex* m_;
};

/// A thread that runs jobs one after another, in the order given. Dropping the worker lets it finish the jobs
/// already given and end; it is never waited for.
class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  void post(std::move_only_function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmar::tool::modbus::detail
