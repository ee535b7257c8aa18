/*
 * Keeps numbered 32-bit signals and passes each write on to the coroutines that watch them.
 * Writers store into atomics while holding mutex_, then offer the value to the bounded queue of
 * each subscriber of that number. A Subscription drains its queue through try_recv or recv, and
 * wait_signal loops over recv. Locks are taken in one order: Signal's mutex_ first, then a queue's
 * mutex. A Subscription that goes away only marks its queue closed; the next write to its signal
 * drops the entry.
 */
#include "task/signal.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>

namespace velmar::tool::signal {

namespace asio = boost::asio;

namespace detail {

/// A bounded queue of values with one waiting receiver.
struct Queue {
  std::mutex mutex;
  std::deque<std::int32_t> values;        // guarded by mutex
  bool closed = false;                    // guarded by mutex; the receiver is gone
  std::move_only_function<void()> waiter;  // guarded by mutex; resumes the receiver waiting for a value
  std::shared_ptr<std::function<void()>> notify;  // guarded by mutex; told of every value queued

  enum class Offer { Queued, Full, Closed };

  // When the queue is full the new value is dropped and the older ones stay. The waiter and the
  // notifier are called after this queue's lock is released, so they may use the queue again. The
  // writer still holds Signal's mutex_ at that point, so a notifier must not call a Signal method
  // that locks it.
  Offer offer(std::int32_t v) {
    std::move_only_function<void()> wake;
    std::shared_ptr<std::function<void()>> told;
    {
      std::lock_guard lock(mutex);
      if (closed) return Offer::Closed;
      if (values.size() >= kQueue) return Offer::Full;
      values.push_back(v);
      wake = std::move(waiter);
      waiter = nullptr;
      told = notify;
    }
    if (wake) wake();
    if (told) (*told)();
    return Offer::Queued;
  }
};

}  // namespace detail

Subscription::~Subscription() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  q_->closed = true;
  q_->values.clear();
}

void Subscription::set_notify(std::function<void()> f) {
  std::lock_guard lock(q_->mutex);
  // Shared, so that offer can copy the pointer under the lock and call it afterwards even if it is
  // replaced meanwhile. An empty f removes the notifier.
  q_->notify = f ? std::make_shared<std::function<void()>>(std::move(f)) : nullptr;
}

std::optional<std::int32_t> Subscription::try_recv() {
  std::lock_guard lock(q_->mutex);
  if (q_->values.empty()) return std::nullopt;
  const std::int32_t v = q_->values.front();
  q_->values.pop_front();
  return v;
}

asio::awaitable<std::int32_t> Subscription::recv() {
  for (;;) {
    if (auto v = try_recv()) co_return *v;
    // A raw pointer: the subscription outlives the wait, and GCC 12 destroys an object captured by a lambda
    // written inside a co_await expression twice.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [q = q_.get()](auto handler) {
          std::unique_lock lock(q->mutex);
          auto resume = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            // Posted rather than called, so the receiver continues on its own executor and not
            // inside the writer's locked section.
            asio::post(ex, std::move(h));
          };
          // A value may have arrived between try_recv and this lock. Storing the waiter then would
          // leave the receiver asleep until the next write.
          if (!q->values.empty()) {
            lock.unlock();
            resume();
            return;
          }
          q->waiter = std::move(resume);
        },
        asio::use_awaitable);
  }
}

bool relation_holds(int relation, std::int32_t v, std::int32_t target) noexcept {
  switch (relation) {
    case orvik::cmp::EQ: return v == target;
    case orvik::cmp::NEQ: return v != target;
    case orvik::cmp::LT: return v < target;
    case orvik::cmp::LTE: return v <= target;
    case orvik::cmp::GT: return v > target;
    case orvik::cmp::GTE: return v >= target;
    default: return false;
  }
}

namespace {
Error overflow() { return Error::custom("overflow"); }
}  // namespace

template <class F>
void Signal::notify_locked(std::size_t first, std::size_t count, F&& value_of) {
  std::erase_if(subscribers_, [&](const auto& entry) {
    const std::size_t m = entry.first;
    if (m < first || m >= first + count) return false;
    return entry.second->offer(value_of(m)) == detail::Queue::Offer::Closed;
  });
}

void Signal::set_signal(std::uint8_t n, std::int32_t value) {
  std::lock_guard lock(mutex_);
  values_[n].store(value);
  notify_locked(n, 1, [value](std::size_t) { return value; });
}

Result<void> Signal::set_signals(std::uint8_t first, std::span<const std::int32_t> values) {
  if (first + values.size() > kSignals) return std::unexpected(overflow());
  if (values.empty()) return {};
  std::lock_guard lock(mutex_);
  // The whole block is stored before the first offer, so a receiver woken by it can already read
  // the other new values.
  for (std::size_t i = 0; i < values.size(); ++i) values_[first + i].store(values[i]);
  notify_locked(first, values.size(), [&](std::size_t m) { return values[m - first]; });
  return {};
}

// fetch_add returns the old value, so delta is added once more to get the new one: 2147483647 plus
// 1 gives -2147483648 in the store and in sum alike.
std::int32_t Signal::add_signal(std::uint8_t n, std::int32_t delta) {
  std::lock_guard lock(mutex_);
  // Atomic signed arithmetic wraps around (two's complement) without undefined behaviour.
  const std::int32_t sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(values_[n].fetch_add(delta)) +
                                                     static_cast<std::uint32_t>(delta));
  notify_locked(n, 1, [sum](std::size_t) { return sum; });
  return sum;
}

std::int32_t Signal::get_signal(std::uint8_t n) const noexcept { return values_[n].load(); }

Result<std::vector<std::int32_t>> Signal::get_signals(std::uint8_t first, std::size_t count) const {
  // Testing count alone first keeps first + count from wrapping around for a huge count.
  if (count > kSignals || first + count > kSignals) return std::unexpected(overflow());
  std::vector<std::int32_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(values_[first + i].load());
  return out;
}

Subscription Signal::subscribe_signal(std::uint8_t n) {
  auto q = std::make_shared<detail::Queue>();
  std::lock_guard lock(mutex_);
  subscribers_.emplace_back(n, q);
  return Subscription(std::move(q));
}

void Signal::unsubscribe(Subscription s) {
  if (!s.q_) return;
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [&](const auto& entry) { return entry.second == s.q_; });
}

// Judges the values written after the subscription, not the one stored at the time of the call.
// With GT and target 5, writes of 3, 5 and 6 end the wait at 6.
asio::awaitable<void> Signal::wait_signal(std::uint8_t n, int relation, std::int32_t target) {
  Subscription sub = subscribe_signal(n);
  for (;;) {
    const std::int32_t v = co_await sub.recv();
    if (relation_holds(relation, v, target)) co_return;
  }
}

// Closed queues count too until a write to their signal or unsubscribe removes them.
std::size_t Signal::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace velmar::tool::signal
