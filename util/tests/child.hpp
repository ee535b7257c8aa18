#pragma once
// Runs a function in a forked child whose standard output is captured, so that exit paths never end the test
// runner. The child ends with status 0 when the function returns.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace util_test {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::chrono::milliseconds elapsed{};
};

template <class F>
ChildResult run_child(F&& body, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ChildResult r;
  int p[2];
  if (::pipe(p) != 0) return r;
  std::fflush(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(p[1]);
  const auto deadline = t0 + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

}  // namespace util_test
