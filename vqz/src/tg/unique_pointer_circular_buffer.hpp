#pragma once
// A fixed-capacity ring of exclusively owned objects. The oldest entry (index 0) is the head.
// The capacity is reserved at construction; push and pop never allocate.
#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <memory>

namespace orvik {

template <class T>
class UniquePointerCircularBuffer {
 public:
  explicit UniquePointerCircularBuffer(std::size_t capacity) : ring_(capacity), capacity_(capacity) {}
  virtual ~UniquePointerCircularBuffer() = default;

  /// Appends at the tail; false (and `item` left with the caller) when full.
  bool push(std::unique_ptr<T>& item) noexcept {
    if (ring_.full() || !item) return false;
    ring_.push_back(std::move(item));
    return true;
  }
  /// Destroys the head; false when empty.
  bool pop() noexcept {
    if (ring_.empty()) return false;
    ring_.pop_front();
    return true;
  }
  /// Entry i, or null when i is past the end (so item(size() - 1) is null on an empty ring).
  T* item(std::size_t i) const noexcept { return i < ring_.size() ? ring_[i].get() : nullptr; }
  void clean() noexcept { ring_.clear(); }
  std::size_t size() const noexcept { return ring_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  bool isEmpty() const noexcept { return ring_.empty(); }
  bool isFull() const noexcept { return ring_.full(); }

 private:
  boost::circular_buffer<std::unique_ptr<T>> ring_;
  std::size_t capacity_;
};

}  // namespace orvik
