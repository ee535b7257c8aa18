#include "util/will_exit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/panic.hpp"
#include "util/process.hpp"
#include "util/thread.hpp"

namespace will_exit {

std::atomic<bool> EXITING{false};
std::atomic<std::uint16_t> EXIT_TIME{0};

namespace {

std::atomic<bool> g_registered{false};
int g_pipe_write = -1;  // written by the signal handler

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGQUIT};

// Async-signal-safe: one atomic store and one write(2).
extern "C" void on_signal(int sig) {
  const int saved = errno;
  EXITING.store(true, std::memory_order_relaxed);
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe_write, &b, 1);
  errno = saved;
}

void watch_signals(int read_fd) {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(read_fd, &b, 1);
    if (n == 1) {
      send_exit_signal(b);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void sleep_ms(std::uint32_t ms) noexcept {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace

std::expected<void, std::error_code> init(std::uint16_t grace_ms) {
  EXIT_TIME.store(grace_ms, std::memory_order_relaxed);
  if (g_registered.exchange(true)) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  g_pipe_write = fds[1];
  // The handler must never block, even if the watcher falls behind.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const auto watcher = util::thread::detail::try_spawn("will_exit_sig", [fd = fds[0]] { watch_signals(fd); });
  if (!watcher) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  util::thread::detail::detach(*watcher);
  for (const int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

namespace {

// The first exit request fixes the status and the moment of the exit; later requests wait for that moment and
// end with the first status, whichever of their threads happens to run first.
std::atomic<bool> g_claimed{false};
std::atomic<bool> g_fixed{false};
int g_code = 0;                 // written once by the first request, before g_fixed
std::uint64_t g_deadline_ns = 0;  // CLOCK_MONOTONIC

std::uint64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The exit steps in the order of their registration: slots [0, g_step_count) are set and never change again.
std::atomic<FinalFlush> g_steps[kMaxExitSteps] = {};
std::atomic<std::size_t> g_step_count{0};
std::atomic_flag g_steps_lock = ATOMIC_FLAG_INIT;  // serialises registrations (a few, at start-up)
std::atomic<bool> g_flush_claimed{false};
std::atomic<bool> g_flush_over{false};  // the last step returned, or the time ran out

std::uint64_t limit_ns() noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kFinalFlushLimit).count());
}

// The steps' limit: when they began and when their time ends (CLOCK_MONOTONIC ns), the latter raised by stay_for.
// 0 until they begin.
std::atomic<std::uint64_t> g_steps_began{0};
std::atomic<std::uint64_t> g_steps_until{0};
thread_local bool t_exit_steps = false;  // the calling thread runs the exit's steps
std::atomic<const std::atomic<std::int64_t>*> g_stay_while{nullptr};  // stay_while's
// CLOCK_MONOTONIC ns until which the process waits for the steps whatever their limit (work left as they began).
std::atomic<std::uint64_t> g_wait_until{0};

std::uint64_t bound_ns() noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kFinalWriteBound).count());
}

std::chrono::milliseconds left_of_steps() noexcept {
  const std::uint64_t until = g_steps_until.load(std::memory_order_acquire);
  const std::uint64_t now = monotonic_ns();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(until > now ? until - now : 0));
}

// Runs the steps in order, each with what is left of the one limit (g_steps_until).
void* run_exit_steps(void*) {
  t_exit_steps = true;
  const std::size_t n = g_step_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const FinalFlush step = g_steps[i].load(std::memory_order_acquire);
    const auto left = left_of_steps();
    try {
      step(left);
    } catch (...) {
    }
  }
  g_flush_over.store(true, std::memory_order_release);
  return nullptr;
}

// The listening sockets the exit closes, each as its descriptor plus one (0: a free slot).
std::atomic<int> g_listeners[kMaxListeners] = {};
std::atomic<bool> g_listeners_closed{false};

// One line in the logger's form, straight to standard output: the logger's queue is not printed once the
// process ends, and this line comes at its very end.
void say(std::string_view line) noexcept {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The first caller runs the steps on a thread of their own and waits for them at most kFinalFlushLimit, or up
// to kFinalWriteBound once a step stays or when work was left as they began (stay_while); later callers wait as
// long. Neither ever waits longer: a step may be stuck on a lock held by the thread that panicked.
void final_flush() noexcept {
  if (!g_flush_claimed.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t began = monotonic_ns();
    g_steps_until.store(began + limit_ns(), std::memory_order_release);
    // With work left for the steps, the process waits for them up to the bound whenever their thread gets to
    // run (stay_while); the steps themselves are given the usual limit until one stays.
    const std::atomic<std::int64_t>* work = g_stay_while.load(std::memory_order_acquire);
    if (work != nullptr && work->load(std::memory_order_acquire) > 0) {
      g_wait_until.store(began + bound_ns(), std::memory_order_release);
    }
    g_steps_began.store(began, std::memory_order_release);
    // From here on nothing a new client asked would be served: no port takes one.
    if (detail::close_listeners() > 0) say("INFO will_exit - the listeners are closed: the exit's final steps begin\n");
    pthread_t thread{};
    if (g_step_count.load(std::memory_order_acquire) == 0 ||
        ::pthread_create(&thread, nullptr, run_exit_steps, nullptr) != 0) {
      g_flush_over.store(true, std::memory_order_release);
    } else {
      ::pthread_detach(thread);
    }
  }
  while (g_steps_began.load(std::memory_order_acquire) == 0) sleep_ms(1);
  // The limit may be raised meanwhile (stay_for): it is read again at every turn.
  const auto waited_for = [] {
    return left_of_steps().count() > 0 || monotonic_ns() < g_wait_until.load(std::memory_order_acquire);
  };
  while (!g_flush_over.load(std::memory_order_acquire) && waited_for()) sleep_ms(1);
  if (!g_flush_over.load(std::memory_order_acquire)) {
    const std::uint64_t took = monotonic_ns() - g_steps_began.load(std::memory_order_acquire);
    std::fprintf(stderr, "the final flush did not end within %lld ms: its remaining work is lost\n",
                 static_cast<long long>(took / 1'000'000ULL));
  }
}

void request_exit(int code) noexcept {
  EXITING.store(true, std::memory_order_relaxed);
  if (g_claimed.exchange(true, std::memory_order_acq_rel)) return;
  g_code = code;
  g_deadline_ns = monotonic_ns() + std::uint64_t{EXIT_TIME.load(std::memory_order_relaxed)} * 1'000'000ULL;
  g_fixed.store(true, std::memory_order_release);
}

}  // namespace

namespace {
// Raises the steps' limit to kFinalWriteBound after their beginning; false outside the exit's steps.
bool stay() noexcept {
  const std::uint64_t began = g_steps_began.load(std::memory_order_acquire);
  if (began == 0 || !t_exit_steps) return false;
  const std::uint64_t bound = began + bound_ns();
  if (g_steps_until.load(std::memory_order_acquire) < bound) g_steps_until.store(bound, std::memory_order_release);
  return true;
}
}  // namespace

std::chrono::milliseconds stay_for(std::string_view why) noexcept {
  if (!stay()) return std::chrono::milliseconds(0);
  say("WARN will_exit - ");
  say(why);
  say("\n");
  return left_of_steps();
}

void stay_while(const std::atomic<std::int64_t>* work) noexcept { g_stay_while.store(work, std::memory_order_release); }

std::chrono::milliseconds may_stay() noexcept {
  if (!stay()) return std::chrono::milliseconds(0);
  return left_of_steps();
}

std::optional<std::string_view> refuse_writes() noexcept {
  if (will_exit()) return kExitRefusal;
  return std::nullopt;
}

bool add_listener(int fd) noexcept {
  if (fd < 0) return true;
  for (auto& slot : g_listeners) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void remove_listener(int fd) noexcept {
  if (fd < 0) return;
  for (auto& slot : g_listeners) {
    int mine = fd + 1;
    if (slot.compare_exchange_strong(mine, 0, std::memory_order_acq_rel)) return;
  }
}

bool listeners_closed() noexcept { return g_listeners_closed.load(std::memory_order_acquire); }

std::size_t detail::close_listeners() noexcept {
  g_listeners_closed.store(true, std::memory_order_release);
  std::size_t closed = 0;
  for (auto& slot : g_listeners) {
    const int fd = slot.load(std::memory_order_acquire) - 1;
    if (fd < 0) continue;
    // Shut, not closed: the descriptor stays its owner's, whose accept fails from now on. Only a socket that
    // still listens: a descriptor its owner closed a moment ago may already be another's.
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    if (::shutdown(fd, SHUT_RDWR) == 0) ++closed;
  }
  return closed;
}

bool add_exit_step(FinalFlush step) noexcept {
  if (step == nullptr) return true;
  while (g_steps_lock.test_and_set(std::memory_order_acquire)) sleep_ms(1);
  const std::size_t n = g_step_count.load(std::memory_order_relaxed);
  bool added = true;
  bool known = false;
  for (std::size_t i = 0; i < n && !known; ++i) known = g_steps[i].load(std::memory_order_relaxed) == step;
  if (!known) {
    if (n == kMaxExitSteps) {
      added = false;
    } else {
      g_steps[n].store(step, std::memory_order_relaxed);
      g_step_count.store(n + 1, std::memory_order_release);
    }
  }
  g_steps_lock.clear(std::memory_order_release);
  return added;
}

void send_exit_signal(int signal) {
  request_exit(signal);
  util::thread::new_thread("will_exit", [signal] { exit(signal); }).detach();
}

void exit(int code) noexcept {
  request_exit(code);
  while (!g_fixed.load(std::memory_order_acquire)) sleep_ms(1);
  const std::uint64_t now = monotonic_ns();
  if (g_deadline_ns > now) {
    const std::uint64_t left = g_deadline_ns - now;
    timespec ts{static_cast<time_t>(left / 1'000'000'000ULL), static_cast<long>(left % 1'000'000'000ULL)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
  final_flush();
  // The programs the daemon started in groups of their own (plugin daemons, apps) end with it, so none keeps
  // a port or a device it was given.
  util::process::end_groups();
  std::fflush(nullptr);
  ::_exit(g_code & 0xff);
}

namespace {
[[noreturn]] void on_terminate() noexcept {
  std::string what = "terminate called without an active exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = fmt::format("uncaught exception: {}", ex.what());
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  util::panic(what);
}
}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace will_exit

namespace util {

void panic(std::string_view message, std::source_location where) noexcept {
  std::string name;
  try {
    name = util::thread::current_name();
  } catch (...) {
  }
  std::printf("thread '%s' panicked at %s:%u:%u:\n%.*s\n", name.c_str(), where.file_name(),
              static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
              static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
  will_exit::exit(-1);
}

}  // namespace util
