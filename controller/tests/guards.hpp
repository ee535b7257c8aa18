#pragma once
// The realtime guards of the test support, in one place for this library's tests.
#include <ostream>

#include "controller/cmd/state.hpp"
#include "test_support/no_alloc.hpp"

namespace controller_test {

/// Neither an allocation nor a free on this thread since the guard was made.
inline bool clean(const test_support::NoAllocScope& g) { return g.allocations() == 0; }

}  // namespace controller_test

namespace controller::cmd::state {
/// Test failures show states by their text form.
inline void PrintTo(const CmdState& s, std::ostream* os) { *os << text(s).view(); }
}  // namespace controller::cmd::state
