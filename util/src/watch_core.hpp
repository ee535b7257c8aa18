#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <shared_mutex>
#include <vector>

#include "notifier.hpp"
#include "util/watch.hpp"

namespace util::watch::detail {

using util::detail::Notifier;
using Clock = std::chrono::steady_clock;

class Core {
 public:
  explicit Core(std::shared_ptr<const void> v) : value_(std::move(v)) {}

  void publish(std::shared_ptr<const void> v);
  void close();
  std::shared_ptr<const void> borrow() const {
    std::shared_lock l(m_);
    return value_;
  }
  /// The current value with the version it was published as (both taken under the read lock, so a
  /// publication in between cannot pair one with the other).
  std::pair<std::shared_ptr<const void>, std::uint64_t> borrow_versioned() const {
    std::shared_lock l(m_);
    return {value_, version_.load(std::memory_order_relaxed)};
  }
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void add_notifier(const std::shared_ptr<Notifier>& n) { notifiers_.add(n); }
  std::size_t registered() const { return notifiers_.size(); }

  // Plain-thread waiting (futex on seq_).
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> sleepers_{0};

 private:
  void wake_all();

  mutable std::shared_mutex m_;
  std::shared_ptr<const void> value_;  // guarded by m_
  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> closed_{false};
  util::detail::NotifierList notifiers_;
};

/// Saturating deadline `ms` milliseconds after `t0`; time_point::max() when it does not fit.
Clock::time_point deadline_after(Clock::time_point t0, std::uint64_t ms) noexcept;

}  // namespace util::watch::detail
