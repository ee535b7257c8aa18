#include "fake_arms.hpp"

#include <chrono>

#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace grpc_test {

namespace {

struct Arms {
  Arms() {
    velmar::RC_SIMU.set(std::move(simu.rc));
    velmar::RC_REAL.set(std::move(real.rc));
  }
  rc_test::FakeRobot simu;
  rc_test::FakeRobot real;
};

rc_test::FakeRobot& arm_robot(bool simu) {
  static Arms* arms = new Arms();  // lives as long as the process, like the slots it fills
  return simu ? arms->simu : arms->real;
}

}  // namespace

rc_test::FakeRobot& arm(bool simu) {
  rc_test::FakeRobot& a = arm_robot(simu);
  a.controller.set_handler({});
  a.controller.clear();
  return a;
}

void publish(bool simu, controller::status::Status s) {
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
  srv.settings_gate->add_permits(1);
  return srv;
}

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
  stop_ = true;
  thread_.join();
}

}  // namespace grpc_test
