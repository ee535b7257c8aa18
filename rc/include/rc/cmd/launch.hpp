#pragma once
// The launcher of operating-system programs ("reboot", "ip"): one process-wide function, replaceable so that
// tests observe the calls instead of running them.
//   auto previous = velmar::cmd::launch::set_launcher(
//       [&](const auto& argv, bool) { seen = argv; return Result<void>{}; });
//   ...
//   velmar::cmd::launch::set_launcher(std::move(previous));
#include <functional>
#include <string>
#include <vector>

#include "rc/error.hpp"

namespace velmar::cmd::launch {

/// Starts argv[0] (looked up on PATH) with the other elements as its arguments. `wait`: returns once the
/// program has ended; otherwise returns at once and the child is reaped in the background. Errors: Io when the
/// program cannot be started; with `wait`, Custom "<program> exited with status <n>" or "<program> ended by
/// signal <n>" when it did not succeed.
using Launcher = std::function<Result<void>(const std::vector<std::string>& argv, bool wait)>;

/// Installs `l` (an empty function: the default, which spawns the program) and returns the one it replaces.
/// Thread: any.
Launcher set_launcher(Launcher l);

/// Runs the installed launcher. Thread: any; blocks while `wait` and the program runs.
Result<void> launch(const std::vector<std::string>& argv, bool wait);

}  // namespace velmar::cmd::launch
