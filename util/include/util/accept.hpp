#pragma once
// Accept loops that survive running out of descriptors. When the process (EMFILE) or the system (ENFILE) has
// no descriptor left, or the kernel no buffer (ENOBUFS, ENOMEM), the listener stays readable, so a loop that
// retries at once spins on the same error. `Backoff` makes it pause instead, 10 ms at first and twice as long
// per further failure up to 1 s, and starts again from 10 ms after an accepted connection.
//   util::accept::Backoff backoff;
//   for (;;) {
//     auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
//     if (ec) {
//       if (co_await backoff.after(ec)) continue;   // a passing shortage: paused, try again
//       log_error(ec); co_return;                  // the listener failed for good
//     }
//     backoff.reset();
//     ...
//   }
// Thread: a Backoff belongs to one accept loop.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>

namespace util::accept {

/// True for the errors after which a listener is still good: the descriptor and memory shortages, and a
/// connection that was aborted before it could be accepted.
bool is_transient(const boost::system::error_code& ec) noexcept;
/// True for the shortages among them (the next accept would fail the same way unless the loop pauses).
bool is_shortage(const boost::system::error_code& ec) noexcept;

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMost{1000};

  /// For an accept that failed with `ec`: false when the listener cannot go on (the caller stops); else true,
  /// after a pause on the caller's executor when `ec` is a shortage.
  boost::asio::awaitable<bool> after(boost::system::error_code ec);
  /// The pause the next shortage would get (it grows with every shortage until `reset`).
  std::chrono::milliseconds next_pause() const noexcept { return pause_; }
  /// An accept succeeded.
  void reset() noexcept { pause_ = kFirst; }

 private:
  std::chrono::milliseconds pause_ = kFirst;
};

/// Marks a descriptor close-on-exec (sockets Asio opens or accepts are not), so children the daemon starts
/// never hold its listeners or connections.
void close_on_exec(int fd) noexcept;

/// Raises the process's soft limit of open descriptors to its hard limit. Gives the soft limit in force
/// afterwards (the old one when it cannot be raised). Thread: start-up.
std::uint64_t raise_descriptor_limit() noexcept;

}  // namespace util::accept
