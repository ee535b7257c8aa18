#pragma once
// A fixed-capacity ring of exclusively owned objects. The oldest entry (index 0) is the head.
// The capacity is reserved at construction; push, pop and clean never allocate and never free: a removed
// entry moves to a list of spent entries (of the same capacity), destroyed by releaseSpent. The owner calls
// that outside its control cycle (before queueing), so that the cycle itself never frees memory.
#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <memory>

namespace orvik {

template <class T>
class UniquePointerCircularBuffer {
 public:
  explicit UniquePointerCircularBuffer(std::size_t capacity) : ring_(capacity), spent_(capacity), capacity_(capacity) {}
  virtual ~UniquePointerCircularBuffer() = default;

  /// Appends at the tail; false (and `item` left with the caller) when full.
  bool push(std::unique_ptr<T>& item) noexcept {
    if (ring_.full() || !item) return false;
    ring_.push_back(std::move(item));
    return true;
  }
  /// Removes the head (to the spent list); false when empty.
  bool pop() noexcept {
    if (ring_.empty()) return false;
    retire(ring_.front());
    ring_.pop_front();
    return true;
  }
  /// Entry i, or null when i is past the end (so item(size() - 1) is null on an empty ring).
  T* item(std::size_t i) const noexcept { return i < ring_.size() ? ring_[i].get() : nullptr; }
  /// Removes every entry (to the spent list).
  void clean() noexcept {
    for (auto& e : ring_) retire(e);
    ring_.clear();
  }
  /// Destroys the entries removed since the last call.
  void releaseSpent() noexcept { spent_.clear(); }
  std::size_t size() const noexcept { return ring_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  bool isEmpty() const noexcept { return ring_.empty(); }
  bool isFull() const noexcept { return ring_.full(); }

 private:
  // While every push follows a releaseSpent, queued and spent entries together never exceed the capacity.
  // Otherwise the oldest spent entry is destroyed here rather than lost track of.
  void retire(std::unique_ptr<T>& e) noexcept {
    if (spent_.full()) spent_.pop_front();
    spent_.push_back(std::move(e));
  }

  boost::circular_buffer<std::unique_ptr<T>> ring_;
  boost::circular_buffer<std::unique_ptr<T>> spent_;
  std::size_t capacity_;
};

}  // namespace orvik
