#pragma once
// Counts heap allocations and frees made by the current thread, to prove that per-cycle code touches the heap
// not at all. Every test executable links the counting: without a sanitizer it replaces malloc, calloc,
// realloc, reallocarray, free, posix_memalign, aligned_alloc, memalign, valloc and pvalloc (forwarding to the C
// library's own allocator), so operator new, Eigen, KDL and the C library's internal allocations are all seen;
// under a sanitizer it counts through the sanitizer's allocation hooks instead (under ThreadSanitizer, whose hooks
// miss them, the aligned entry points are replaced as well and forward to the sanitizer's).
#include <cstddef>

namespace test_support {

/// Allocations (malloc and its relatives, operator new) made by this thread since counting began (before main).
std::size_t allocation_count() noexcept;
/// Frees (of a non-null pointer) made by this thread since counting began. A realloc that moves or resizes a
/// block counts as one allocation and one free.
std::size_t free_count() noexcept;

/// Counts the allocations and frees made by this thread while it is alive.
///   NoAllocScope guard; step(); EXPECT_TRUE(guard.clean()) << guard.allocations() << " " << guard.frees();
class NoAllocScope {
 public:
  NoAllocScope() noexcept;
  NoAllocScope(const NoAllocScope&) = delete;
  NoAllocScope& operator=(const NoAllocScope&) = delete;
  /// Allocations on this thread since construction.
  std::size_t allocations() const noexcept;
  /// Frees on this thread since construction.
  std::size_t frees() const noexcept;
  /// Neither an allocation nor a free on this thread since construction.
  bool clean() const noexcept { return allocations() == 0 && frees() == 0; }

 private:
  std::size_t start_allocs_;
  std::size_t start_frees_;
};

}  // namespace test_support
