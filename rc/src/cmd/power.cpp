// Joint disable, emergency stop, power-down and reboot of the control box.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "call_text.hpp"
#include "rc/cmd/robot.hpp"

extern char** environ;

namespace velmar::cmd {

namespace asio = boost::asio;
using controller::cmd::cmd::Cmd;
using detail::kSystem;
using detail::log_call;

namespace {

/// The pause between the flushes of a power-down.
constexpr std::chrono::seconds kPowerdownSettle{3};

Cmd disable_joints() { return controller::cmd::MotorCmd{controller::executor::motor::mo::Enable{false}}; }

/// Reaps `pid` on a thread of its own so that it leaves no zombie; without a thread it is left as it is.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

Async<void> Robot::stop_joint() const {
  log_call(kSystem, "stop_joint");
  co_return co_await exec_finished(disable_joints());
}

Async<void> Robot::off() const {
  log_call(kSystem, "off");
  Cmd c = controller::cmd::SystemCmd{controller::cmd::system::Estop{}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::powerdown() const {
  log_call(kSystem, "powerdown");
  (void)co_await exec_cmd(disable_joints(), true);
  ::sync();
  ::sync();
  asio::steady_timer timer(co_await asio::this_coro::executor, kPowerdownSettle);
  co_await timer.async_wait(asio::use_awaitable);
  ::sync();
  (void)co_await exec_cmd(controller::cmd::SystemCmd{controller::cmd::system::PowerOff{}}, true);
  co_return Result<void>{};
}

Async<void> Robot::reboot() const {
  log_call(kSystem, "reboot");
  (void)co_await exec_cmd(disable_joints(), true);
  char* argv[] = {const_cast<char*>("reboot"), nullptr};
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, "reboot", nullptr, nullptr, argv, environ); err != 0) {
    co_return std::unexpected(Error::io(error::IoError::from_errno(err)));
  }
  reap_in_background(pid);
  co_return Result<void>{};
}

}  // namespace velmar::cmd
