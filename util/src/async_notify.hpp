#pragma once
// The asynchronous side of a Notifier: a one-slot channel that a coroutine waits on. Notifications that
// arrive while nobody waits collapse into one.
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "notifier.hpp"

namespace util::detail {

class AsyncNotify final : public Notifier {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit AsyncNotify(const boost::asio::any_io_executor& ex) { ch_.emplace(ex, 1); }

  /// Publisher side. The channel posts the waiter's completion (never runs it here), so holding the lock is safe.
  void notify() noexcept override {
    std::lock_guard l(m_);
    if (ch_) (void)ch_->try_send(boost::system::error_code{});
  }

  /// Waiter side, while armed.
  Channel& ch() noexcept { return *ch_; }

  /// Destroys the channel. The waiter calls it when its wait ends, on its own executor, so that a publisher that
  /// still holds the notifier (and may drop the last reference later, on its own thread, even after the
  /// execution context is gone) never touches the context's services.
  void disarm() noexcept {
    std::lock_guard l(m_);
    ch_.reset();
  }

 private:
  std::mutex m_;
  std::optional<Channel> ch_;
};

/// A waiter's notifier, disarmed when the waiter lets go of it (the wait ended, or the coroutine was destroyed
/// with its context).
class ArmedNotify {
 public:
  explicit ArmedNotify(const boost::asio::any_io_executor& ex) : n_(std::make_shared<AsyncNotify>(ex)) {}
  ~ArmedNotify() { n_->disarm(); }
  ArmedNotify(const ArmedNotify&) = delete;
  ArmedNotify& operator=(const ArmedNotify&) = delete;

  const std::shared_ptr<AsyncNotify>& get() const noexcept { return n_; }
  AsyncNotify::Channel& ch() const noexcept { return n_->ch(); }

 private:
  std::shared_ptr<AsyncNotify> n_;
};

}  // namespace util::detail
