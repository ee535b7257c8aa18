#pragma once
// The realtime guards of the test support and the printing of command states in test failures.
#include <ostream>

#include "controller/cmd/state.hpp"
#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"

namespace controller::cmd::state {
/// Test failures show states by their text form.
inline void PrintTo(const CmdState& s, std::ostream* os) { *os << text(s).view(); }
}  // namespace controller::cmd::state
