#include "util/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "util/thread.hpp"

extern char** environ;

namespace util::process {

namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  std::error_code open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
    r = fds[0];
    w = fds[1];
    return {};
  }
  int take_read() { return std::exchange(r, -1); }
};

// ---- the groups led by living children -----------------------------------------------------------------------
// A fixed table so that the exit path can walk it without allocating or locking. A group leaves the table when
// its leader is reaped: from then on its id may be handed out again.
std::array<std::atomic<pid_t>, 256> g_groups{};

void add_group(pid_t pgid) noexcept {
  for (auto& slot : g_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pgid)) return;
  }
  // Full: this group is only ended by its owner.
}

void remove_group(pid_t pgid) noexcept {
  for (auto& slot : g_groups) {
    pid_t mine = pgid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// ---- the reaper: waits for children nobody waits for any more --------------------------------------------------
// One thread, started on first use; it looks at its children every 20 ms while it has any, and sleeps otherwise.
struct Reaper {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<pid_t> pending;  // guarded by mutex
  bool running = false;        // guarded by mutex

  void add(pid_t pid) {
    std::lock_guard lock(mutex);
    pending.push_back(pid);
    if (!running) {
      running = util::thread::detail::try_spawn("reaper", [this] { run(); })
                    .transform([](pthread_t t) {
                      util::thread::detail::detach(t);
                      return true;
                    })
                    .value_or(false);
    }
    wake.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !pending.empty(); });
      std::erase_if(pending, [](pid_t pid) {
        int status = 0;
        pid_t r;
        do {
          r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        remove_group(pid);  // reaped, or not ours any more: its group id may be handed out again
        return true;
      });
      if (!pending.empty()) wake.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
};

Reaper& reaper() {
  static Reaper* r = new Reaper;  // never destroyed: its detached thread may outlive static destruction
  return *r;
}

Exit decode(int status) {
  Exit e;
  if (WIFEXITED(status)) {
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      group_(o.group_),
      exit_(std::exchange(o.exit_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child gone(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    group_ = o.group_;
    exit_ = std::exchange(o.exit_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  close_fds();
  if (pid_ <= 0) return;
  if (!exit_) {
    signal_group(SIGKILL);
    // Not gone yet (a killed process takes a moment): reaped by the reaper, so no worker waits here.
    if (!try_wait()) reaper().add(pid_);
  } else if (group_) {
    // The leader is gone; members it left behind still carry its group id, which the system does not hand out
    // again while they live.
    (void)::kill(-pid_, SIGKILL);
  }
}

void Child::close_fds() {
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (err_ >= 0) ::close(std::exchange(err_, -1));
}

void Child::reap_in_background() {
  close_fds();
  if (pid_ > 0 && !exit_ && !try_wait()) reaper().add(pid_);
  // The group stays registered: a child left to run on is still ended with the daemon.
  pid_ = -1;
  exit_.reset();
}

int Child::release_stdout() { return std::exchange(out_, -1); }
int Child::release_stderr() { return std::exchange(err_, -1); }

bool Child::signal_group(int sig) {
  if (pid_ <= 0 || exit_) return false;
  return ::kill(group_ ? -pid_ : pid_, sig) == 0;
}

std::optional<Exit> Child::try_wait() {
  if (pid_ <= 0 || exit_) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exit_ = decode(status);
  } else if (r < 0) {
    exit_ = Exit{};  // not our child any more (reaped elsewhere): treat as ended
  }
  if (exit_ && group_) remove_group(pid_);
  return exit_;
}

Exit Child::wait() {
  if (pid_ <= 0) return Exit{};
  if (exit_) return *exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_ = r == pid_ ? decode(status) : Exit{};
  if (group_) remove_group(pid_);
  return *exit_;
}

std::expected<Child, std::error_code> spawn(const Options& o) {
  Pipe out;
  Pipe err;
  if (o.capture_stdout) {
    if (auto e = out.open()) return std::unexpected(e);
  }
  if (o.capture_stderr) {
    if (auto e = err.open()) return std::unexpected(e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  // The normal policy: a child started from a realtime thread must not inherit its priority.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSCHEDULER;
  ::posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
  sched_param normal{};
  normal.sched_priority = 0;
  ::posix_spawnattr_setschedparam(&attr, &normal);
  if (o.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  ::posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  if (o.capture_stdout) ::posix_spawn_file_actions_adddup2(&fa, out.w, STDOUT_FILENO);
  if (o.capture_stderr) ::posix_spawn_file_actions_adddup2(&fa, err.w, STDERR_FILENO);
  if (o.null_stdin) ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!o.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // Nothing of the daemon's beyond 0, 1 and 2: its listening and connected sockets, whether opened
  // close-on-exec or not, would otherwise keep its ports taken after it has gone.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<char*> argv;
  argv.reserve(o.args.size() + 2);
  argv.push_back(const_cast<char*>(o.program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = o.search_path ? ::posix_spawnp(&pid, o.program.c_str(), &fa, &attr, argv.data(), environ)
                               : ::posix_spawn(&pid, o.program.c_str(), &fa, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  Child c;
  c.pid_ = pid;
  c.group_ = o.own_group;
  if (o.own_group) add_group(pid);
  if (o.capture_stdout) {
    c.out_ = out.take_read();
    ::fcntl(c.out_, F_SETFL, ::fcntl(c.out_, F_GETFL) | O_NONBLOCK);
  }
  if (o.capture_stderr) {
    c.err_ = err.take_read();
    ::fcntl(c.err_, F_SETFL, ::fcntl(c.err_, F_GETFL) | O_NONBLOCK);
  }
  return c;
}

void end_groups() noexcept {
  for (auto& slot : g_groups) {
    if (const pid_t pgid = slot.load(); pgid > 0) (void)::kill(-pgid, SIGKILL);
  }
}

std::string os_error_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace util::process
