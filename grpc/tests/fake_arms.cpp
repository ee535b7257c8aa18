/*
 * Keeps one fake robot per side for the whole process and gives tests both ends of it: the
 * commands its controller receives and the status snapshots it sends. Calling arm wipes the
 * handler and the log, so it comes before refuse, which installs a handler; publish fetches the
 * robot without that reset and can be used in between.
 */
#include "fake_arms.hpp"

#include <chrono>
#include <mutex>

#include "controller/cmd/cmd.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "task/signal.hpp"

namespace grpc_test {

namespace {

/// The fake robot of a side, in its slot; the process's services carry a signal table (the robot handle's own
/// services have none).
rc_test::FakeRobot& arm_robot(bool simu) {
  // Each lives as long as the process, like the slot it fills.
  static rc_test::FakeRobot* arms[2] = {};
  // Guards the table and the set-up below, so threads asking at once get the same robot.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  rc_test::FakeRobot*& a = arms[simu ? 1 : 0];
  if (a == nullptr) {
    a = new rc_test::FakeRobot();
    auto& services = rc_test::tool();
    // Filled only when empty, so the second side keeps the table the first one installed.
    if (!services.signal) services.signal = std::make_shared<velmar::tool::signal::Signal>();
    (simu ? velmar::RC_SIMU : velmar::RC_REAL).set(std::move(a->rc));
  }
  return *a;
}

}  // namespace

rc_test::FakeRobot& arm(bool simu) {
  rc_test::FakeRobot& a = arm_robot(simu);
  a.controller.set_handler({});
  a.controller.clear();
  return a;
}

void refuse(rc_test::FakeRobot& robot, std::string name, controller::cmd::state::CmdState state) {
  robot.controller.set_handler([name = std::move(name), state](rc_test::FakeController::Command& c) {
    // False leaves the command to the controller's usual answer.
    if (controller::cmd::cmd::name(c.cmd()) != name) return false;
    c.set_state(state);
    return true;
  });
}

std::vector<std::string> sent_by(rc_test::FakeRobot& robot, const std::function<void()>& call) {
  robot.controller.clear();
  call();
  return robot.controller.texts();
}

void publish(bool simu, controller::status::Status s) {
  // Shared by both sides, so no two calls use the same clock; the wait below recognises its own
  // snapshot by it.
  static std::atomic<std::uint64_t> stamp{0};
  s.clock_ms = ++stamp;
  arm_robot(simu).producer.send(s);
  const velmar::Velmar* rc = (simu ? velmar::RC_SIMU : velmar::RC_REAL).get();
  rc_test::eventually([&] { return rc->get_status()->clock_ms == s.clock_ms; });
}

orvik_grpc::GRpcServer server(bool simu) {
  orvik_grpc::GRpcServer srv;
  srv.simu = simu;
  srv.settings_gate = std::make_shared<velmar::Semaphore>();
  // One permit: a single holder at a time.
  srv.settings_gate->add_permits(1);
  return srv;
}

// The thread keeps a reference to robot, which must outlive this object, and script runs on that
// thread. Each round starts from a fresh copy of base, so changes do not add up.
Publisher::Publisher(rc_test::FakeRobot& robot, controller::status::Status base,
                     std::function<void(controller::status::Status&, int)> script)
    : thread_([this, &robot, base = std::move(base), script = std::move(script)] {
        for (int n = 0; !stop_; ++n) {
          controller::status::Status s = base;
          script(s, n);
          robot.producer.send(s);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

Publisher::~Publisher() {
  // Set before the join, which would otherwise wait forever.
  stop_ = true;
  thread_.join();
}

}  // namespace grpc_test
