#pragma once
// The asynchronous side of a Notifier: a one-slot channel that a coroutine waits on. Notifications that
// arrive while nobody waits collapse into one.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>

#include "notifier.hpp"

namespace util::detail {

/// Closes, when an execution context shuts down, the way in for publishers to the channels made on it. Asio's
/// channel service hands a channel's waiting operations over at shutdown without the channel's own lock, so a
/// publisher sending from another thread at that moment would complete an operation that is being taken away.
/// The gate is made on a context after the first channel of ours, so it is shut down before the channel service
/// (a context shuts its services down newest first); once it is shut, no send is under way and none starts.
class ChannelGate final : public boost::asio::execution_context::service {
 public:
  struct State {
    std::shared_mutex m;
    bool shut = false;
  };
  using key_type = ChannelGate;
  static inline boost::asio::execution_context::id id;

  explicit ChannelGate(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}

  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  void shutdown() override {
    std::unique_lock l(state_->m);
    state_->shut = true;
  }

  std::shared_ptr<State> state_;
};

class AsyncNotify final : public Notifier {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit AsyncNotify(const boost::asio::any_io_executor& ex) {
    ch_.emplace(ex, 1);
    gate_ = boost::asio::use_service<ChannelGate>(boost::asio::query(ex, boost::asio::execution::context)).state();
  }

  /// Publisher side. The channel posts the waiter's completion (never runs it here), so holding the locks is safe.
  void notify() noexcept override {
    std::lock_guard l(m_);
    if (!ch_) return;
    std::shared_lock open(gate_->m);
    if (!gate_->shut) (void)ch_->try_send(boost::system::error_code{});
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
  std::shared_ptr<ChannelGate::State> gate_;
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
