// Power, joints, power-down and reboot (through a stand-in launcher: nothing here restarts the machine), zero
// positions, servo parameters and firmware updates.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "orvik/hardware.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/posture.pb.h"
#include "rc/cmd/launch.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/paths.hpp"

namespace file_power_test {
namespace {

using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;
namespace launch = velmar::cmd::launch;

/// Records the programs started while alive; `fail` makes every start fail with ENOENT.
class FakeLauncher {
 public:
  explicit FakeLauncher(bool fail = false) {
    previous_ = launch::set_launcher([this, fail](const std::vector<std::string>& argv,
                                                  bool wait) -> velmar::Result<void> {
      std::lock_guard lock(mutex_);
      calls_.push_back(argv);
      waits_.push_back(wait);
      if (fail) return std::unexpected(velmar::Error::io(velmar::error::IoError::from_errno(ENOENT)));
      return {};
    });
  }
  ~FakeLauncher() { launch::set_launcher(std::move(previous_)); }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<bool> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<bool> waits_;
  launch::Launcher previous_;
};

/// Fails the commands named `name` with `state`.
void refuse(FakeRobot& f, std::string name, CmdState state) {
  f.controller.set_handler([name = std::move(name), state](Command& c) {
    if (controller::cmd::cmd::name(c.cmd()) != name) return false;
    c.set_state(state);
    return true;
  });
}

TEST(Power, SwitchesOneCommandEach) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto file = test_support::temp_path("rc_power.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(robot.off()));
  ASSERT_TRUE(run(robot.start_joint()));
  ASSERT_TRUE(run(robot.stop_joint()));
  ASSERT_TRUE(run(robot.find_zero()));
  EXPECT_EQ(f.controller.texts_without_sleeps(),
            (Strings{"SystemCmd(Estop)", "MotorCmd(Enable(true))", "MotorCmd(Enable(false))", "MotorCmd(FindZero)"}));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::system - off(())\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::system - start_joint(())\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::system - stop_joint(())\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motor - find_zero(())\n"));
  std::filesystem::remove(file);
  refuse(f, "Estop", CmdState::ignored());
  EXPECT_EQ(run(robot.off()).error().debug(), "Cmd(Ignored)");
}

TEST(Power, PowerdownReportsThePowerOff) {
  struct Case {
    const char* refused;
    bool ok;
  };
  // A failed joint stop does not hold up the power-down; a failed power-off is reported.
  for (const Case& c : {Case{"Enable", true}, Case{"PowerOff", false}}) {
    SCOPED_TRACE(c.refused);
    FakeRobot f;
    refuse(f, c.refused, CmdState::faild(CmdError::Kind::Timeout));
    const auto r = run(Robot{*f.rc}.powerdown());
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().display(), "cmd error: Faild(Timeout)");
    }
    EXPECT_EQ(f.controller.names(), (Strings{"Enable", "PowerOff"}));
  }
}

/// A call's outcome: "success" or the error's display text.
template <class T>
std::string outcome(const velmar::Result<T>& r) {
  return r ? "success" : r.error().display();
}

/// Holds every command whose text is `text` until released; answers the others as the fake does.
void hold_all(FakeRobot& f, std::string text) {
  f.controller.set_handler([&f, text = std::move(text)](Command& c) {
    if (rc_test::text(c.cmd()) != text) return false;
    f.controller.hold(std::move(c));
    return true;
  });
}

// While a power-down is under way (its joint stop held by the controller here), a start or a motion answered
// success would be undone by the power-off that follows: each is refused in words that say why, before anything
// of it reaches the controller. Once the power-down has ended, the arm can be started again.
TEST(Power, StartsAndMotionsRefusedWhileAPowerdownIsUnderWay) {
  FakeRobot f;
  hold_all(f, "MotorCmd(Enable(false))");
  const Robot robot{*f.rc};
  auto down = std::async(std::launch::async, [&] { return run(robot.powerdown()); });
  ASSERT_TRUE(rc_test::eventually([&] { return f.controller.held() == 1; }));

  std::vector<orvik::motion::JointMove> point(6);
  orvik::posture::Pose target;
  target.set_kind(orvik::posture::pose::JOINT);
  for (int j = 0; j < 6; ++j) target.mutable_joint()->add_joint(0.1);
  const struct {
    const char* what;
    std::function<std::string()> call;
  } calls[] = {
      {"start_sys", [&] { return outcome(run(robot.start_sys())); }},
      {"on", [&] { return outcome(run(robot.on())); }},
      {"start_joint", [&] { return outcome(run(robot.start_joint())); }},
      {"movej", [&] { return outcome(run(robot.movej(target, {}))); }},
      {"speedj", [&] { return outcome(run(robot.speedj(target.joint(), {}))); }},
      {"move_pvat", [&] { return outcome(run(robot.move_pvat(point, 0.1))); }},
      {"teach_mode", [&] { return outcome(run(robot.teach_mode())); }},
      {"force_mode", [&] { return outcome(run(robot.force_mode({}, {}))); }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), "error: a power-down is under way") << c.what;
  EXPECT_EQ(run(robot.start_joint()).error().refusal(), velmar::Error::Refusal::ForNow);
  EXPECT_EQ(f.controller.texts_without_sleeps(), (Strings{"MotorCmd(Enable(false))"}));

  f.controller.release_held(CmdState::success());
  EXPECT_EQ(outcome(down.get()), "success");
  f.controller.clear();
  EXPECT_EQ(outcome(run(robot.start_sys())), "success");
  EXPECT_EQ(f.controller.texts_without_sleeps(), (Strings{"SystemCmd(ArmPower)", "MotorCmd(Enable(true))"}));
}

// A start whose command was under way when a power-down began is not answered success: the power-down turns the
// arm off again. The power-down stops the joints only once that command has finished (the start holds the
// power-downs' gate until then): a joint stop sent while the start's enable was still to come, or still running,
// would be answered as done and the joints enabled behind it. Nothing further of the start is sent.
TEST(Power, StartOvertakenByAPowerdownEndsBeforeTheJointStop) {
  struct Case {
    const char* held;  // the start's command under way
    Strings sent;
  };
  const Case cases[] = {
      {"SystemCmd(ArmPower)", {"SystemCmd(ArmPower)", "MotorCmd(Enable(false))", "SystemCmd(PowerOff)"}},
      {"MotorCmd(Enable(true))",
       {"SystemCmd(ArmPower)", "MotorCmd(Enable(true))", "MotorCmd(Enable(false))", "SystemCmd(PowerOff)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    FakeRobot f;
    std::atomic<int> held_at_stop{-1};
    f.controller.set_handler([&f, &c, &held_at_stop](Command& cmd) {
      const std::string t = rc_test::text(cmd.cmd());
      if (t == "MotorCmd(Enable(false))") held_at_stop = static_cast<int>(f.controller.held());
      if (t != c.held) return false;
      f.controller.hold(std::move(cmd));
      return true;
    });
    const Robot robot{*f.rc};
    auto start = std::async(std::launch::async, [&] { return outcome(run(robot.start_sys())); });
    ASSERT_TRUE(rc_test::eventually([&] { return f.controller.held() == 1; }));
    auto down = std::async(std::launch::async, [&] { return outcome(run(robot.powerdown())); });
    ASSERT_TRUE(rc_test::eventually([&] { return f.rc->powerdowns->under_way.load() == 1; }));
    // The power-down waits for the start's command (a short look: a slow machine could only hide a stop sent
    // too early, never report one that was not).
    EXPECT_FALSE(rc_test::eventually([&] { return f.controller.names().size() > c.sent.size() - 2; },
                                     std::chrono::milliseconds(200)));
    f.controller.release_held(CmdState::success());
    EXPECT_EQ(start.get(), "error: a power-down is under way");
    EXPECT_EQ(down.get(), "success");
    EXPECT_EQ(held_at_stop.load(), 0);
    EXPECT_EQ(f.controller.texts_without_sleeps(), c.sent);
  }
}

/// Runs `op` on an io_context of its own thread with a cancellation slot; the returned function cancels it
/// (terminal, as a JSON-RPC client that leaves) and the future gives its outcome, or "thrown" when it ended by an
/// exception.
struct Cancellable {
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::promise<std::string> done;
  std::thread thread;
  explicit Cancellable(velmar::cmd::Async<void> op) {
    boost::asio::co_spawn(io, std::move(op),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [this](const std::exception_ptr& e, const velmar::Result<void>& r) {
                                done.set_value(e ? "thrown" : outcome(r));
                              }));
    thread = std::thread([this] { io.run(); });
  }
  void cancel() {
    boost::asio::post(io, [this] { signal.emit(boost::asio::cancellation_type::terminal); });
  }
  ~Cancellable() { thread.join(); }
};

// A caller cancelled once the joints have stopped (a client that left) does not stop the power-down halfway:
// it flushes, waits and cuts the power all the same, and the caller's answer waits for it. The same holds for the
// other system calls of several steps: a start cancelled during the power-on still enables the joints, a reboot
// cancelled during the joint stop still restarts.
TEST(Power, ACancelledCallerDoesNotStopASystemCallHalfway) {
  struct Case {
    const char* what;
    std::function<velmar::cmd::Async<void>(const Robot&)> call;
    const char* held;  // the step during which the caller is cancelled
    Strings sent;
  };
  const Case cases[] = {
      {"powerdown", [](const Robot& r) { return r.powerdown(); }, "MotorCmd(Enable(false))",
       {"MotorCmd(Enable(false))", "SystemCmd(PowerOff)"}},
      {"start_sys", [](const Robot& r) { return r.start_sys(); }, "SystemCmd(ArmPower)",
       {"SystemCmd(ArmPower)", "MotorCmd(Enable(true))"}},
      {"reboot", [](const Robot& r) { return r.reboot(); }, "MotorCmd(Enable(false))", {"MotorCmd(Enable(false))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRobot f;
    FakeLauncher launcher;
    hold_all(f, c.held);
    const Robot robot{*f.rc};
    auto call = std::make_unique<Cancellable>(c.call(robot));
    ASSERT_TRUE(rc_test::eventually([&] { return f.controller.held() == 1; }));
    call->cancel();
    f.controller.release_held(CmdState::success());
    EXPECT_EQ(call->done.get_future().get(), "success");
    call.reset();
    EXPECT_EQ(f.controller.texts_without_sleeps(), c.sent);
    EXPECT_EQ(launcher.calls().size(), std::string_view(c.what) == "reboot" ? 1u : 0u);
  }
}

// A script's call whose state stops running its executor (a single-VM script ended by the power-down's own joint
// stop) or destroys it (a multi-VM script's connection gone) while the call waits for the joint stop: the call
// still runs every step to its end, on a thread the caller's end cannot stop. The power-down cuts the power and is
// no longer under way, so later starts are taken; a start still enables the joints; a reboot still restarts.
TEST(Power, ASystemCallRunsToItsEndWhenItsCallersExecutorStopsOrGoes) {
  struct Case {
    const char* what;
    std::function<velmar::cmd::Async<void>(const Robot&)> call;
    bool destroyed;    // the caller's executor is destroyed, not merely no longer run
    const char* held;  // the step during which the caller's executor stops
    Strings sent;
  };
  const Case cases[] = {
      {"powerdown, executor no longer run", [](const Robot& r) { return r.powerdown(); }, false,
       "MotorCmd(Enable(false))", {"MotorCmd(Enable(false))", "SystemCmd(PowerOff)"}},
      {"powerdown, executor destroyed", [](const Robot& r) { return r.powerdown(); }, true, "MotorCmd(Enable(false))",
       {"MotorCmd(Enable(false))", "SystemCmd(PowerOff)"}},
      {"start_sys, executor no longer run", [](const Robot& r) { return r.start_sys(); }, false,
       "SystemCmd(ArmPower)", {"SystemCmd(ArmPower)", "MotorCmd(Enable(true))"}},
      {"reboot, executor destroyed", [](const Robot& r) { return r.reboot(); }, true, "MotorCmd(Enable(false))",
       {"MotorCmd(Enable(false))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRobot f;
    FakeLauncher launcher;
    hold_all(f, c.held);
    const Robot robot{*f.rc};
    auto io = std::make_unique<boost::asio::io_context>();
    std::atomic<bool> answered{false};
    boost::asio::co_spawn(*io, c.call(robot), [&answered](const std::exception_ptr&, const velmar::Result<void>&) {
      answered = true;
    });
    while (f.controller.held() == 0) io->run_one_for(std::chrono::milliseconds(10));
    if (c.destroyed) io.reset();
    f.controller.release_held(CmdState::success());
    const bool reboot = std::string_view(c.what).starts_with("reboot");
    EXPECT_TRUE(rc_test::eventually([&] {
      return f.controller.texts_without_sleeps() == c.sent && f.rc->powerdowns->under_way.load() == 0 &&
             launcher.calls().size() == (reboot ? 1u : 0u);
    })) << ::testing::PrintToString(f.controller.texts_without_sleeps());
    EXPECT_FALSE(answered.load());
    if (std::string_view(c.what).starts_with("powerdown")) {
      f.controller.clear();
      EXPECT_EQ(outcome(run(robot.start_sys())), "success");
    }
    if (!c.destroyed) {
      // The caller resumes once its executor runs again.
      io->restart();
      EXPECT_TRUE(rc_test::eventually([&] {
        io->poll();
        return answered.load();
      }));
    }
  }
}

TEST(Power, RebootAfterTheJointsAreDisabled) {
  struct Case {
    const char* what;
    bool disable_fails;
    bool arm_power;
    bool launcher_fails;
    bool started;
    const char* error;  // display text, or empty
  };
  const Case cases[] = {
      {"joints disabled", false, true, false, true, ""},
      {"disable failed under power", true, true, false, false, "cmd error: Faild(MotorMode)"},
      {"disable failed, arm unpowered", true, false, false, true, ""},
      {"no reboot program", false, true, true, true, "io error: Os { code: 2, kind: NotFound"},
  };
  for (const bool checked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (checked ? ", checked" : ""));
      FakeRobot f;
      controller::status::Status s;
      s.clock_ms = 11;
      s.arm_power = c.arm_power;
      f.publish(s);
      if (c.disable_fails) refuse(f, "Enable", CmdState::faild(CmdError::Kind::MotorMode));
      FakeLauncher launcher(c.launcher_fails);
      const Robot robot{*f.rc};
      const auto r = run(checked ? robot.reboot_checked() : robot.reboot());
      EXPECT_EQ(f.controller.texts_without_sleeps(), (Strings{"MotorCmd(Enable(false))"}));
      if (c.started) {
        EXPECT_EQ(launcher.calls(), (std::vector<std::vector<std::string>>{{"reboot"}}));
        EXPECT_EQ(launcher.waits(), std::vector<bool>{checked});
      } else {
        EXPECT_TRUE(launcher.calls().empty());
      }
      if (*c.error == '\0') {
        EXPECT_TRUE(r) << r.error().display();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
      }
    }
  }
}

TEST(Power, CheckedRebootFailsWhenTheProgramReportsFailure) {
  FakeRobot f;
  const auto previous = launch::set_launcher([](const std::vector<std::string>& argv, bool wait) -> velmar::Result<void> {
    if (!wait) return {};  // started and left: the verdict is not seen
    return std::unexpected(velmar::Error::custom(argv[0] + " exited with status 1"));
  });
  const Robot robot{*f.rc};
  EXPECT_TRUE(run(robot.reboot()));
  const auto r = run(robot.reboot_checked());
  launch::set_launcher(previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "error: reboot exited with status 1");
}

TEST(Motor, ZeroUsesEveryConfiguredJointUnlessTold) {
  orvik_rc_config::Config config;
  config.cfg.joint_num = 6;
  FakeRobot f(config);
  std::vector<std::vector<bool>> flags;
  std::vector<int> poses;
  f.controller.set_handler([&](Command& c) {
    auto* m = std::get_if<controller::cmd::MotorCmd>(&c.cmd());
    auto* z = m ? std::get_if<controller::cmd::motor::mo::SetZero>(m) : nullptr;
    if (z == nullptr) return false;
    flags.push_back(z->flags);
    poses.push_back(static_cast<int>(z->pose.size()));
    c.set_state(CmdState::success());
    return true;
  });
  const Robot robot{*f.rc};
  const auto file = test_support::temp_path("rc_zero.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(robot.set_zero({0.1, 0.2}, std::nullopt)));
  ASSERT_TRUE(run(robot.set_zero({0.1}, std::vector<bool>{false, true})));
  EXPECT_EQ(flags, (std::vector<std::vector<bool>>{std::vector<bool>(6, true), {false, true}}));
  EXPECT_EQ(poses, (std::vector<int>{2, 1}));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motor - set_zero(([0.1, 0.2], None))\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motor - set_zero(([0.1], Some([false, true])))\n"));
  std::filesystem::remove(file);
}

TEST(Motor, ServoParametersStoredFirst) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().arm_cfg->db("");
  db->remove("motor/servo");
  std::vector<orvik::motor::ServoParam> params(2);
  params[1].set_speed_kp(12.5);
  refuse(f, "SetServo", CmdState::faild(CmdError::Kind::ArmEnable));
  EXPECT_EQ(run(robot.set_servo(params)).error().display(), "cmd error: Faild(ArmEnable)");
  ASSERT_TRUE(db->get_servo());
  EXPECT_EQ(db->get_servo()->at(1).speed_kp(), 12.5);

  f.controller.set_handler(nullptr);
  std::vector<orvik::motor::ExtraServoParam> extra(1);
  extra[0].set_uni_speed_it(3);
  ASSERT_TRUE(run(robot.set_extra_servo_params(extra, {true})));
  ASSERT_TRUE(run(robot.reset_extra_servo_params({false, true})));
  EXPECT_EQ(f.controller.names(), (Strings{"SetServo", "SetExtraServoParams", "ResetExtraServoParams"}));

  controller::status::Status s;
  s.clock_ms = 4;
  s.servo_params.actual = {{1, 2, 3, 4}};
  s.servo_params.target = {{9, 9, 9, 9}, {9, 9, 9, 9}};
  f.publish(s);
  const auto in_use = robot.get_servo_params();
  ASSERT_EQ(in_use.size(), 1u);
  EXPECT_EQ(in_use[0].torque_cmd_filter(), 4);
}

std::array<std::uint8_t, 16> md5_of(const std::string& data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

TEST(Ota, ImagesComeFromTheUserFileDirectory) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto dir = util::paths::sys(velmar::cmd::kOtaImageDir);
  std::filesystem::create_directories(dir / "fw");
  const std::string image = "firmware image bytes";
  std::ofstream(dir / "fw" / "joint.bin") << image;
  std::ofstream(util::paths::sys("/data/secret.txt")) << "not an image";
  std::filesystem::create_symlink(util::paths::sys("/data/secret.txt"), dir / "fw" / "escape.bin");
  const controller::status::ota::Partition b{controller::status::ota::Partition::Kind::Firmware, 1};

  struct Case {
    const char* what;
    std::filesystem::path file;
    std::optional<std::array<std::uint8_t, 16>> md5;
    const char* error;  // display text prefix
  };
  auto wrong = md5_of(image);
  wrong[15] ^= 1;
  const Case refused[] = {
      {"digest differs", dir / "fw" / "joint.bin", wrong, "io error: Kind(InvalidData)"},
      {"missing", dir / "fw" / "none.bin", std::nullopt, "io error: Os { code: 2, kind: NotFound"},
      {"directory", dir / "fw", std::nullopt, "io error: Os { code: 21, kind: Other, message: \"Is a directory\" }"},
      {"outside", util::paths::sys("/data/secret.txt"), std::nullopt, "error: start_ota: the image must be a file"},
      {"link leading outside", dir / "fw" / "escape.bin", std::nullopt, "error: start_ota: the image must be a file"},
      {"dot-dot", dir / "fw" / ".." / ".." / ".." / "secret.txt", std::nullopt,
       "error: start_ota: the image must be a file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto r = run(robot.start_ota(orvik::hardware::JOINT1, b, c.file.string(), c.md5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
  }
  EXPECT_TRUE(f.controller.texts().empty());  // nothing queued

  std::shared_ptr<const std::vector<std::uint8_t>> sent;
  f.controller.set_handler([&](Command& c) {
    auto* o = std::get_if<controller::cmd::OtaCmd>(&c.cmd());
    auto* start = o ? std::get_if<controller::cmd::ota::Start>(o) : nullptr;
    if (start == nullptr) return false;
    sent = start->data;
    EXPECT_EQ(start->id, 1u);
    EXPECT_EQ(start->partition, b);
    c.set_state(CmdState::running());  // the update goes on after the answer
    f.controller.hold(std::move(c));
    return true;
  });
  const auto file = test_support::temp_path("rc_ota.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(robot.start_ota(orvik::hardware::JOINT1, b, (dir / "fw" / "joint.bin").string(), md5_of(image))));
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::string(sent->begin(), sent->end()), image);
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::ota - start_ota((Joint1, Firmware(1), \"" +
                           (dir / "fw" / "joint.bin").string() + "\"))\n"));
  std::filesystem::remove(file);
  f.controller.release_held(CmdState::success());

  refuse(f, "Start", CmdState::faild(CmdError::Kind::Otaing));
  EXPECT_EQ(run(robot.start_ota(orvik::hardware::LED, b, (dir / "fw" / "joint.bin").string(), std::nullopt))
                .error()
                .display(),
            "cmd error: Faild(Otaing)");
  f.controller.set_handler(nullptr);
  f.controller.clear();
  ASSERT_TRUE(run(robot.switch_partition(orvik::hardware::FLANGE, orvik::hardware::B)));
  EXPECT_EQ(f.controller.names(), (Strings{"SwitchPartition"}));
}

}  // namespace
}  // namespace file_power_test
