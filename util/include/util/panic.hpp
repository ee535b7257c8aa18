#pragma once
// The panic path: a condition the process cannot survive. Prints a description on standard output, raises the
// exiting flag and ends the process with status 255 after the exit grace period (see util/will_exit.hpp).
#include <source_location>
#include <string_view>

namespace util {

/// Prints "thread '<name>' panicked at <file>:<line>:<column>:" and `message` on standard output, then calls
/// will_exit::exit(-1). Never returns; the calling thread sleeps through the grace period.
/// Thread: any (not from a signal handler).
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace util
