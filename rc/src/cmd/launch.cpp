#include "rc/cmd/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace velmar::cmd::launch {

namespace {

/// The child's wait status (0 when it could not be collected).
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

Result<void> spawn(const std::vector<std::string>& args, bool wait) {
  if (args.empty()) return std::unexpected(Error::io(error::IoError::from_errno(EINVAL)));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); err != 0) {
    return std::unexpected(Error::io(error::IoError::from_errno(err)));
  }
  if (wait) {
    const int status = reap(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      return std::unexpected(Error::custom(args[0] + " exited with status " + std::to_string(WEXITSTATUS(status))));
    }
    if (WIFSIGNALED(status)) {
      return std::unexpected(Error::custom(args[0] + " ended by signal " + std::to_string(WTERMSIG(status))));
    }
    return {};
  }
  try {
    std::thread([pid] { (void)reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: the child stays a zombie until the process ends.
  }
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
