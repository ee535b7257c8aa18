#pragma once
// Counts heap allocations made by the current thread, to prove that per-cycle code allocates nothing.
// Linking this header's object replaces the global operator new/delete of the test executable.
#include <cstddef>

namespace test_support {

/// Allocations made by this thread since the process started.
std::size_t allocation_count() noexcept;

/// Counts the allocations made by this thread while it is alive.
///   NoAllocScope guard; step(); EXPECT_EQ(guard.allocations(), 0u);
class NoAllocScope {
 public:
  NoAllocScope() noexcept;
  NoAllocScope(const NoAllocScope&) = delete;
  NoAllocScope& operator=(const NoAllocScope&) = delete;
  /// Allocations on this thread since construction.
  std::size_t allocations() const noexcept;

 private:
  std::size_t start_;
};

}  // namespace test_support
