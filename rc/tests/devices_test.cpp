// Claw, LED ring, voice, fan and style table, and buttons: commands, log lines, stored table and read-outs.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "orvik/claw.pb.h"
#include "orvik/io.pb.h"
#include "rc/cmd/peripherals.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_devices_test {
namespace {

using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;

// Drives the robot's peripheral calls against a fake controller and checks what is sent, what is
// logged and what is stored. A test builds its own FakeRobot and a Robot over its rc; run()
// carries a call through to its result, and f.controller records the commands that arrive. A
// handler set on the controller may settle a command itself by setting its state and returning
// true; returning false leaves the command to the fake, which lets it succeed. The style tests
// share one user_cfg database, so they remove the stored table before they rely on it.
TEST(Claw, CommandsAndLogLines) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto file = test_support::temp_path("rc_claw.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(robot.set_claw(std::nullopt, 50.0)));  // force first, amplitude second
  ASSERT_TRUE(run(robot.set_claw_aio(orvik::claw::DISABLE_INIT, 1)));
  ASSERT_TRUE(run(robot.init_claw(true)));
  EXPECT_EQ(f.controller.names(), (Strings{"SetGripper", "WriteGripper", "Init"}));
  const auto texts = f.controller.texts_without_sleeps();
  // Stops the test on a wrong count, since the texts are indexed below.
  ASSERT_EQ(texts.size(), 3u);
  // Force was left out and amplitude given, so a mix-up of the two optional arguments fails here
  // even though the command names still match.
  EXPECT_NE(texts[0].find("amplitude: Some(50.0)"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("force: None"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("90"), std::string::npos) << texts[1];
  // The log keeps argument order without field names, so the absent force stands before the
  // amplitude.
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::claw - set_claw((None, Some(50.0)))\n"));
  // The value went in as the integer 1 and is logged as 1.0, because it is a floating-point number
  // by then.
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::claw - set_claw_aio((DisableInit, 1.0))\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::claw - init_claw(true)\n"));
  std::filesystem::remove(file);
}

TEST(Claw, RegisterReadOuts) {
  FakeRobot f;
  controller::status::Status s;
  s.clock_ms = 5;
  s.claw_amplitude = 42.5;
  s.claw_force_sent = 80;
  f.publish(s);
  const Robot robot{*f.rc};
  struct Case {
    orvik::claw::Address address;
    double expected;
  };
  // Both amplitude addresses read claw_amplitude, and both force addresses read claw_force_sent,
  // so ACTUAL_FORCE also gives the 80 that was sent. The last three addresses answer 0.
  const Case cases[] = {{orvik::claw::AMPLITUDE, 42.5},   {orvik::claw::ACTUAL_AMPLITUDE, 42.5},
                        {orvik::claw::FORCE, 80},         {orvik::claw::ACTUAL_FORCE, 80},
                        {orvik::claw::VOLTAGE, 0},        {orvik::claw::WEIGHT, 0},
                        {orvik::claw::SAVE_TRAVEL, 0}};
  for (const auto& c : cases) EXPECT_EQ(robot.get_claw_aio(c.address), c.expected) << c.address;
}

TEST(Led, CommandsAndLogLines) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto file = test_support::temp_path("rc_led.log");
  test_support::LogCapture log(file);
  orvik::led::LedData data;
  data.set_mode(orvik::led::BLINK);
  data.add_colors(orvik::led::RED);
  ASSERT_TRUE(run(robot.set_led(data)));
  ASSERT_TRUE(run(robot.set_voice(orvik::led::BOOTING, orvik::led::HIGH)));
  ASSERT_TRUE(run(robot.set_fan(orvik::led::OPEN_FAN)));
  EXPECT_EQ(f.controller.names(), (Strings{"SetLed", "SetVoice", "SetFan"}));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::led - set_voice((Booting, High))\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::led - set_fan(OpenFan)\n"));
  std::filesystem::remove(file);

  // Refused while the ring cannot be driven.
  f.controller.set_handler([](Command& c) {
    // cmd() is a variant and index() its position in it. SetLed must sit in group 4, or the
    // command would pass to the fake and succeed, so a reordering of the variant has to be
    // followed here.
    if (c.cmd().index() != 4) return false;
    c.set_state(CmdState::faild(CmdError::Kind::PowerOff));
    return true;
  });
  EXPECT_EQ(run(robot.set_led(data)).error().display(), "cmd error: Faild(PowerOff)");
}

TEST(Led, StyleTableStoredFirstAndAnsweredByTheExecutor) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  // The database outlives a single test; a table left by another one would otherwise pass for the
  // one stored below.
  db->remove("led/led_styles");
  orvik::led::LedStyles table;
  (*table.mutable_styles())[5].set_voice(orvik::led::BORING);

  // The executor answers with the table in force.
  f.controller.set_handler([&](Command& c) {
    // The command is a variant within a variant: first the LED group, then the request in it. For
    // another group l is null, which makes g null too, and the command goes on to the fake.
    auto* l = std::get_if<controller::cmd::LedCmd>(&c.cmd());
    auto* g = l ? std::get_if<controller::cmd::led::GetLedStyles>(l) : nullptr;
    if (g == nullptr) return false;
    controller::cmd::led::LedStyles answer;
    answer[5].voice = orvik::led::BORING;
    // The table is sent before the command is marked as successful, since a caller who sees
    // success without a table gets an error, as the next step shows.
    g->tx.send(std::move(answer));
    c.set_state(CmdState::success());
    return true;
  });
  const auto got = run(robot.get_led_styles());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->styles().at(5).voice(), orvik::led::BORING);

  // Success without an answer is not a table.
  f.controller.set_handler(nullptr);
  const auto none = run(robot.get_led_styles());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "Cmd(Ignored)");

  // A refused table stays stored.
  f.controller.set_handler([](Command& c) {
    if (c.cmd().index() != 4) return false;
    c.set_state(CmdState::faild(CmdError::Kind::PowerOff));
    return true;
  });
  // The call fails, yet the table is found in the database afterwards: it is written before the
  // command goes out and is not rolled back. This is the one set_led_styles call in the test, and
  // the key was removed at the start.
  ASSERT_FALSE(run(robot.set_led_styles(table)));
  ASSERT_TRUE(db->get_led_styles());
  EXPECT_EQ(db->get_led_styles()->styles().at(5).voice(), orvik::led::BORING);
}

// The styles of all states live in one stored table. If two calls read the same old table and each
// wrote it back with its own entry, the later write would drop the other's style, so read, change
// and write must not interleave.
TEST(Led, StylesOfDifferentStatesSetAtOnceAreAllKept) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  // Threads interleave differently from run to run, so one round could miss a lost entry.
  for (int round = 0; round < 10; ++round) {
    db->remove("led/led_styles");
    std::vector<std::thread> threads;
    for (std::int32_t state = 1; state <= 12; ++state) {
      // The state is captured by value because the loop variable moves on while the thread runs;
      // robot may go by reference, as the threads are joined before it ends.
      threads.emplace_back([&robot, state] {
        orvik::led::LedStyle style;
        style.set_voice(state % 2 == 0 ? orvik::led::BORING : orvik::led::BOOTING);
        ASSERT_TRUE(run(velmar::cmd::set_led_style(robot, state, style)));
      });
    }
    for (auto& t : threads) t.join();
    const auto stored = db->get_led_styles();
    ASSERT_TRUE(stored);
    // Twelve threads set twelve different states, so a single lost write leaves 11 entries.
    ASSERT_EQ(stored->styles_size(), 12) << "round " << round;
    for (std::int32_t state = 1; state <= 12; ++state) {
      // With the size known to be 12, this proves that the keys are 1 to 12 and no others.
      ASSERT_TRUE(stored->styles().contains(state)) << "state " << state << ", round " << round;
    }
  }
  db->remove("led/led_styles");
}

TEST(Led, StyleOfANumberThatIsNoRobotStateIsRefused) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("led/led_styles");
  orvik::led::LedStyle disconnected;
  disconnected.set_voice(orvik::led::BOOTING);
  // States 0 and 12 are the two ends of the accepted range, so both must be stored.
  ASSERT_TRUE(run(velmar::cmd::set_led_style(robot, 0, disconnected)));
  orvik::led::LedStyle stop;
  stop.set_voice(orvik::led::BORING);
  ASSERT_TRUE(run(velmar::cmd::set_led_style(robot, 12, stop)));
  // Forgets the commands of the two accepted calls, so that the check at the end sees just the
  // refused ones.
  f.controller.clear();

  orvik::led::LedStyle other;
  other.set_voice(orvik::led::BORING);
  // The values next to the range and the extremes of the type. The minimum cut to its low 16 bits
  // would be 0, and the maximum clamped to the range would be 12, both valid states.
  for (const std::int32_t state : {-1, 13, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(state);
    // The number must be refused with a style and without one alike.
    for (const auto& style : {std::optional(other), std::optional<orvik::led::LedStyle>()}) {
      const auto r = run(velmar::cmd::set_led_style(robot, state, style));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                "error: set_led_style: " + std::to_string(state) + " is no robot state (0 to 12)");
    }
  }
  // State 0 keeps its own style; nothing was sent.
  const auto stored = db->get_led_styles();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->styles_size(), 2);
  // The refused calls carried BORING, so a number folded onto state 0 would have replaced BOOTING.
  EXPECT_EQ(stored->styles().at(0).voice(), orvik::led::BOOTING);
  EXPECT_EQ(stored->styles().at(12).voice(), orvik::led::BORING);
  EXPECT_TRUE(f.controller.texts_without_sleeps().empty());
  db->remove("led/led_styles");
}

TEST(Led, RingReadOutIsTheNewestSnapshot) {
  FakeRobot f;
  controller::status::Status s;
  s.clock_ms = 8;
  s.current_led.mode = orvik::led::BREATH;
  s.current_led.speed = orvik::led::SLOW;
  s.current_led.colors = {orvik::led::GREEN, orvik::led::WHITE};
  s.pending_led = controller::status::LedData{};  // a change still on its way does not show
  f.publish(s);
  const auto led = Robot{*f.rc}.get_led();
  EXPECT_EQ(led.mode(), orvik::led::BREATH);
  EXPECT_EQ(led.speed(), orvik::led::SLOW);
  ASSERT_EQ(led.colors_size(), 2);
  // The second colour is checked because it shows that the order is kept as well as the count.
  EXPECT_EQ(led.colors(1), orvik::led::WHITE);
}

TEST(Buttons, EnableAndDisable) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto file = test_support::temp_path("rc_button.log");
  test_support::LogCapture log(file);
  orvik::io::ButtonIndex b;
  b.set_device(orvik::io::FLANGE_BTN);
  b.set_pin(1);
  ASSERT_TRUE(run(robot.enable_button(b)));
  ASSERT_TRUE(run(robot.disable_button(b)));
  // Two calls with the same button must give two different commands, in the order of the calls.
  EXPECT_EQ(f.controller.names(), (Strings{"Enable", "Disable"}));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::button - enable_button(ButtonIndex { device: FlangeBtn, pin: 1 })\n"));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace file_devices_test
