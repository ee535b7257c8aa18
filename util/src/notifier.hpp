#pragma once
// Waking asynchronous waiters from a publishing thread that is not realtime (the list takes a lock and may
// allocate).
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace util::detail {

/// Something an asynchronous waiter is woken through; notify() must not block.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify() noexcept = 0;
};

/// Registered notifiers, held weakly: a waiter that is gone drops out at the next notification, or when the list
/// has doubled since it last dropped the gone ones. A waiter whose wait ends otherwise (a timer, a cancellation)
/// leaves its entry behind, and between two notifications there may be any number of such waits: the list, and
/// what its entries keep, stays within about twice the waiters that are there, however long nothing is sent.
class NotifierList {
 public:
  void add(const std::shared_ptr<Notifier>& n) {
    std::lock_guard l(m_);
    if (list_.size() >= sweep_at_) {
      std::erase_if(list_, [](const std::weak_ptr<Notifier>& w) { return w.expired(); });
      sweep_at_ = std::max(kLeastSweep, 2 * list_.size());
    }
    list_.push_back(n);
  }
  void notify_all() {
    std::vector<std::shared_ptr<Notifier>> live;
    {
      std::lock_guard l(m_);
      std::erase_if(list_, [&](const std::weak_ptr<Notifier>& w) {
        auto n = w.lock();
        if (!n) return true;
        live.push_back(std::move(n));
        return false;
      });
      sweep_at_ = std::max(kLeastSweep, 2 * list_.size());
    }
    for (const auto& n : live) n->notify();
  }
  /// The entries held, of live waiters and of gone ones not yet dropped.
  std::size_t size() const {
    std::lock_guard l(m_);
    return list_.size();
  }

 private:
  static constexpr std::size_t kLeastSweep = 16;

  mutable std::mutex m_;
  std::vector<std::weak_ptr<Notifier>> list_;
  std::size_t sweep_at_ = kLeastSweep;  // the size at which add() drops the gone entries first
};

}  // namespace util::detail
