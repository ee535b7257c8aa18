#include "rc/cmd/launch.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#include "util/process.hpp"

namespace velmar::cmd::launch {

namespace {

// Through the daemon's own spawner: the program gets none of the daemon's descriptors (its ports stay its
// own) and the normal scheduling policy; one left to run is reaped by the spawner's reaper thread.
Result<void> spawn(const std::vector<std::string>& args, bool wait) {
  if (args.empty()) return std::unexpected(Error::io(error::IoError::from_errno(EINVAL)));
  util::process::Options o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.search_path = true;
  o.capture_stdout = false;
  o.own_group = false;  // a system program such as reboot must not be ended with the daemon
  auto child = util::process::spawn(o);
  if (!child) return std::unexpected(Error::io(error::IoError::from_errno(child.error().value())));
  if (wait) {
    const util::process::Exit e = child->wait();
    if (e.signal != 0) return std::unexpected(Error::custom(args[0] + " ended by signal " + std::to_string(e.signal)));
    if (e.code != 0) return std::unexpected(Error::custom(args[0] + " exited with status " + std::to_string(e.code)));
    return {};
  }
  child->reap_in_background();
  return {};
}

std::mutex g_mutex;
Launcher g_launcher;  // guarded by g_mutex; empty: spawn

}  // namespace

Launcher set_launcher(Launcher l) {
  std::lock_guard lock(g_mutex);
  std::swap(g_launcher, l);
  return l;
}

Result<void> launch(const std::vector<std::string>& argv, bool wait) {
  Launcher l;
  {
    std::lock_guard lock(g_mutex);
    l = g_launcher;
  }
  if (l) return l(argv, wait);
  return spawn(argv, wait);
}

}  // namespace velmar::cmd::launch
