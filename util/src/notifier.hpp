#pragma once
// Waking asynchronous waiters from a publishing thread that is not realtime (the list takes a lock and may
// allocate).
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

/// Registered notifiers, held weakly: a waiter that is gone drops out at the next notification.
class NotifierList {
 public:
  void add(const std::shared_ptr<Notifier>& n) {
    std::lock_guard l(m_);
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
    }
    for (const auto& n : live) n->notify();
  }

 private:
  std::mutex m_;
  std::vector<std::weak_ptr<Notifier>> list_;
};

}  // namespace util::detail
