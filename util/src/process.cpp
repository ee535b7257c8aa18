#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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
    (void)wait();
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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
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

std::string os_error_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace util::process
