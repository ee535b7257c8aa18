#pragma once
// The realtime guards of the test support, in one place for this library's tests.
#include "test_support/no_alloc.hpp"

namespace controller_test {

/// Neither an allocation nor a free on this thread since the guard was made.
inline bool clean(const test_support::NoAllocScope& g) { return g.allocations() == 0; }

}  // namespace controller_test
