// Arm power and joint enable; virtual network addresses.
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "call_text.hpp"
#include "orvik/system.pb.h"
#include "rc/cmd/robot.hpp"

extern char** environ;

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using detail::kSystem;
using detail::log_call;

namespace {

constexpr std::string_view kVirtualLabel = ":virtual";

/// Runs `ip` with `args` and waits for it; a program that cannot be started is passed over.
void run_ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>("ip"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

/// Runs the `ip` invocations one after the other on a thread of their own (the removal of an address finishes
/// before the same address is added again) and reaps them; the caller does not wait.
void run_ip_in_background(std::vector<std::vector<std::string>> calls) {
  if (calls.empty()) return;
  try {
    std::thread([calls = std::move(calls)] {
      for (const auto& args : calls) run_ip(args);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the addresses stay as they are.
  }
}

}  // namespace

Async<void> Robot::on() const {
  log_call(kSystem, "on");
  Cmd c = controller::cmd::SystemCmd{controller::cmd::system::ArmPower{}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::start_sys() const {
  log_call(kSystem, "start_sys");
  if (auto r = co_await on(); !r) co_return r;
  log_call(kSystem, "start_joint");
  Cmd c = controller::cmd::MotorCmd{controller::executor::motor::mo::Enable{true}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::set_virtual_ip(std::string ifname, std::string ip) const {
  log_call(kSystem, "set_virtual_ip", ifname, ip);
  if (ifname.empty()) co_return Result<void>{};
  const std::string label = ifname + std::string(kVirtualLabel);
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  std::vector<std::vector<std::string>> calls;
  if (const auto stored = (*db)->get_ip(ifname)) {
    calls.push_back({"addr", "del", stored->ip(), "dev", ifname, "label", label});
  }
  if (!ip.empty()) {
    orvik::system::SetVirtualIpRequest entry;
    entry.set_ifname(ifname);
    entry.set_ip(ip);
    if (const auto w = (*db)->set_ip(ifname, entry); !w) {
      util::log::warn(kSystem, "system/virtual_ip_{} not stored: {}", ifname, w.error().display());
    }
    calls.push_back({"addr", "add", ip, "dev", ifname, "label", label});
  } else {
    (*db)->delete_ip(ifname);
  }
  run_ip_in_background(std::move(calls));
  co_return Result<void>{};
}

}  // namespace velmar::cmd
