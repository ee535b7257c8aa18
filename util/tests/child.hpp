#pragma once
// Runs a function in a forked child whose standard output is captured, so that exit paths never end the test
// runner. The child ends with status 0 when the function returns.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace util_test {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::chrono::milliseconds elapsed{};
  /// From the child's mark() to its end (elapsed when it made none): what a test times, without the fork and the
  /// child's start, which a loaded machine or a sanitizer's fork can make last a second.
  std::chrono::milliseconds since_mark{};
};

/// Memory the parent shares with its children: the steady clock (which every process reads alike) at the child's
/// mark, 0 while it made none.
inline std::atomic<std::int64_t>& shared_mark() {
  static std::atomic<std::int64_t>* mark = [] {
    void* p = ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) std::atomic<std::int64_t>(0);
  }();
  return *mark;
}

/// In a child of run_child: marks the moment its timed part begins (before the signal it sends itself, say).
inline void mark() {
  shared_mark().store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
}

/// `timeout` means "never": a child still running then is killed (timed_out).
template <class F>
ChildResult run_child(F&& body, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
  ChildResult r;
  int p[2];
  if (::pipe(p) != 0) return r;
  std::fflush(nullptr);
  shared_mark().store(0, std::memory_order_release);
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
  const auto end = std::chrono::steady_clock::now();
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - t0);
  const std::int64_t marked = shared_mark().load(std::memory_order_acquire);
  r.since_mark = marked == 0 ? r.elapsed
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   end - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(marked)));
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

}  // namespace util_test
