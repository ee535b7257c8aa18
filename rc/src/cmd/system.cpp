// Arm power, joint enable, power-down and reboot; virtual network addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <chrono>

#include "blocking.hpp"
#include "call_text.hpp"
#include "shared.hpp"
#include "orvik/system.pb.h"
#include "rc/cmd/launch.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using detail::kSystem;
using detail::log_call;

namespace {

constexpr std::string_view kVirtualLabel = ":virtual";
/// The pause between flushing the file systems and cutting the power.
constexpr auto kPowerdownSettle = std::chrono::seconds(3);

controller::cmd::cmd::Cmd enable_joints(bool enable) {
  return controller::cmd::MotorCmd{controller::cmd::motor::mo::Enable{enable}};
}

/// Runs the `ip` invocations one after the other on the blocking pool (the removal of an address finishes
/// before the same address is added again; the calls of one request run before those of the next, through the
/// pool's strand) and reaps them; the caller does not wait. A run that cannot start or does not succeed is logged
/// at Warn: the caller has already answered.
void run_ip_in_background(std::vector<std::vector<std::string>> calls) {
  for (auto& args : calls) args.insert(args.begin(), "ip");
  if (calls.empty()) return;
  static auto strand = boost::asio::make_strand(detail::blocking_pool());
  boost::asio::post(strand, [calls = std::move(calls)] {
    for (const auto& args : calls) {
      if (auto r = launch::launch(args, /*wait=*/true); !r) {
        util::log::warn(kSystem, "{} failed: {}", fmt::join(args, " "), r.error().display());
      }
    }
  });
}

/// Flushes the file systems, on the blocking pool (sync waits for the disks).
Async<void> sync_disks() {
  co_return co_await detail::run_blocking([]() -> Result<void> {
    ::sync();
    return {};
  });
}

/// An interface name as the kernel takes one; it also must not read as an option or a label of `ip`.
bool valid_ifname(std::string_view s) {
  if (s.empty() || s.size() > 15 || s.front() == '-') return false;
  for (const char c : s) {
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  }
  return true;
}

/// An IPv4 or IPv6 address, optionally with a prefix length ("10.0.0.5/24"): nothing `ip` could read as a
/// keyword or an option.
bool valid_address(const std::string& s) {
  const auto slash = s.find('/');
  const std::string addr = s.substr(0, slash);
  unsigned char buf[sizeof(in6_addr)];
  int max_prefix = 0;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    max_prefix = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    max_prefix = 128;
  } else {
    return false;
  }
  if (slash == std::string::npos) return true;
  const std::string prefix = s.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return false;
  int n = 0;
  for (const char c : prefix) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= max_prefix;
}

/// Disables the joints before a restart; fails with the disable's error unless the arm is unpowered anyway.
Async<void> disable_for_reboot(const Robot& robot) {
  Cmd cmd = enable_joints(false);
  if (auto r = co_await robot.exec_finished(std::move(cmd)); !r) {
    // Restarting under enabled joints would drop the arm; an unpowered arm has nothing to disable.
    const auto s = robot.rc.get_status();
    if (!s || s->arm_power) co_return r;
  }
  co_return Result<void>{};
}

/// Marks a power-down of the robot under way for its scope (Velmar::powerdowns).
class PowerdownUnderWay {
 public:
  explicit PowerdownUnderWay(const Velmar& rc) : powerdowns_(rc.powerdowns) {
    powerdowns_->under_way.fetch_add(1);
    powerdowns_->begun.fetch_add(1);
  }
  PowerdownUnderWay(const PowerdownUnderWay&) = delete;
  PowerdownUnderWay& operator=(const PowerdownUnderWay&) = delete;
  ~PowerdownUnderWay() { powerdowns_->under_way.fetch_sub(1); }

 private:
  std::shared_ptr<Powerdowns> powerdowns_;
};

/// The gate between the robot's starts and power-downs (Powerdowns::starts).
std::shared_ptr<Semaphore> starts_gate(const Velmar& rc) { return {rc.powerdowns, &rc.powerdowns->starts}; }

/// Runs a start's command: refused while a power-down is under way, and when one began before the command
/// finished (it turns the arm off again), so that success means the arm is on. From its check until its command
/// has finished it holds the starts' gate, so a power-down that begins meanwhile stops the joints only after it.
Async<void> start_unless_powering_down(const Robot& robot, Cmd c) {
  detail::GateHold gate(starts_gate(robot.rc));
  co_await gate.take();
  if (auto r = detail::refuse_in_powerdown(robot.rc); !r) co_return r;
  const std::uint64_t begun = detail::powerdowns_begun(robot.rc);
  if (auto r = co_await robot.exec_finished(std::move(c)); !r) co_return r;
  co_return detail::refuse_powered_down(robot.rc, begun);
}

Async<void> start_sys_steps(Robot robot) {
  if (auto r = co_await robot.on(); !r) co_return r;
  co_return co_await robot.start_joint();
}

/// Each step waits for the state it needs: the joint stop for the starts that passed their check before the
/// power-down began (they hold the starts' gate until their commands have finished) and then for the joints to
/// be disabled with their brakes on (the controller runs the stop after a start under way).
Async<void> powerdown_steps(Robot robot) {
  // Until the power is off, nothing may power the arm on or move it (it would be answered success and then
  // turned off).
  const PowerdownUnderWay under_way(robot.rc);
  {
    detail::GateHold gate(starts_gate(robot.rc));
    co_await gate.take();
  }
  // The joints stop first; whether they managed to does not hold up the power-down.
  Cmd cmd = enable_joints(false);
  (void)co_await robot.exec_finished(std::move(cmd));
  (void)co_await sync_disks();
  (void)co_await sync_disks();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kPowerdownSettle);
  co_await timer.async_wait(boost::asio::use_awaitable);
  (void)co_await sync_disks();
  Cmd c = controller::cmd::SystemCmd{controller::cmd::system::PowerOff{}};
  co_return co_await robot.exec_finished(std::move(c));
}

Async<void> reboot_steps(Robot robot, bool checked) {
  if (auto r = co_await disable_for_reboot(robot); !r) co_return r;
  if (!checked) co_return launch::launch({"reboot"}, /*wait=*/false);
  // The program returns once the restart is under way; until the process is stopped, the box keeps serving.
  co_return co_await detail::run_blocking([] { return launch::launch({"reboot"}, /*wait=*/true); });
}

}  // namespace

Async<void> Robot::on() const {
  log_call(kSystem, "on");
  Cmd c = controller::cmd::SystemCmd{controller::cmd::system::ArmPower{}};
  co_return co_await start_unless_powering_down(*this, std::move(c));
}

Async<void> Robot::start_sys() const {
  log_call(kSystem, "start_sys");
  co_return co_await detail::to_the_end(start_sys_steps(*this));
}

Async<void> Robot::off() const {
  log_call(kSystem, "off");
  Cmd c = controller::cmd::SystemCmd{controller::cmd::system::Estop{}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::start_joint() const {
  log_call(kSystem, "start_joint");
  Cmd cmd = enable_joints(true);
  co_return co_await start_unless_powering_down(*this, std::move(cmd));
}

Async<void> Robot::stop_joint() const {
  log_call(kSystem, "stop_joint");
  Cmd cmd = enable_joints(false);
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::powerdown() const {
  log_call(kSystem, "powerdown");
  co_return co_await detail::to_the_end(powerdown_steps(*this));
}

Async<void> Robot::reboot() const {
  log_call(kSystem, "reboot");
  co_return co_await detail::to_the_end(reboot_steps(*this, /*checked=*/false));
}

Async<void> Robot::reboot_checked() const {
  log_call(kSystem, "reboot");
  co_return co_await detail::to_the_end(reboot_steps(*this, /*checked=*/true));
}


Async<void> Robot::set_virtual_ip(std::string ifname, std::string ip) const {
  log_call(kSystem, "set_virtual_ip", ifname, ip);
  if (ifname.empty()) co_return Result<void>{};
  // Both become arguments of `ip`: only a plain interface name and a plain address are passed on.
  if (!valid_ifname(ifname)) co_return std::unexpected(Error::custom("set_virtual_ip: invalid interface name"));
  if (!ip.empty() && !valid_address(ip)) co_return std::unexpected(Error::custom("set_virtual_ip: invalid address"));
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
    if (!replays_store) {
      if (auto w = co_await stored(kSystem, entry.ByteSizeLong(), [&] { return (*db)->set_ip(ifname, entry); }); !w) {
        co_return w;
      }
    }
    calls.push_back({"addr", "add", ip, "dev", ifname, "label", label});
  } else if (!replays_store) {
    if (auto w = co_await stored(kSystem, 0, [&] { return (*db)->delete_ip(ifname); }); !w) co_return w;
  }
  run_ip_in_background(std::move(calls));
  co_return Result<void>{};
}

}  // namespace velmar::cmd
