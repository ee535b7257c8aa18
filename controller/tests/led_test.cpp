// The LED ring, voice and fan executor: pending and current values, the style table and the style of a state.
#include <gtest/gtest.h>

#include "controller/executor/led.hpp"
#include "orvik/led.pb.h"
#include "peripheral_fixture.hpp"

namespace file_led_test {
namespace {

using namespace controller_test;
using executor::led::LedExecutor;
using status::RobotState;
namespace led = ::controller::cmd::led;

// Colours keep the order given, and nothing is checked here, so a test can cast an out-of-range
// mode or colour into the data and have the executor refuse it.
led::LedData pattern(orvik::led::LedMode mode, std::initializer_list<orvik::led::LedColor> colors,
                     orvik::led::LedSpeed speed = orvik::led::NORMAL) {
  led::LedData d{mode, speed, {}};
  for (auto c : colors) d.colors.push_back(c);
  return d;
}

// The leading true marks the style as carrying LED data. A style with false there still has a
// voice and volume, as the bare style for Teaching shows.
led::LedStyle style(orvik::led::LedMode mode, orvik::led::LedColor color, int voice, int volume) {
  return led::LedStyle{true, pattern(mode, {color}), voice, volume};
}

class LedTest : public PeripheralTest {
 protected:
  // Every command of a test goes through the same executor_, so a style table set by one command
  // is still there for the next. Each test gets a new fixture and therefore starts with an empty
  // table.
  cmd::state::CmdStateReceiver exec(cmd::LedCmd c) {
    return run(std::move(c), [this](auto c, auto& ctx, auto& m) { executor_.exec(std::move(c), ctx, m); });
  }
  /// The board takes what is pending, as the CAN scheduler (or the simulated arm) does.
  void board_takes() {
    // Each kind of pending value has its own mark for "nothing pending": nullopt for the LED, 3
    // for the fan and 4 for the volume. std::exchange hands over the value and restores the mark
    // in one step, so a second call changes nothing until something new is queued.
    auto& st = ctx_->st();
    if (st.pending_led) st.current_led = *std::exchange(st.pending_led, std::nullopt);
    if (st.pending_fan != 3) st.current_fan = std::exchange(st.pending_fan, 3);
    // The voice has no mark of its own; the volume speaks for both. A pending_voice left over
    // after the hand-over means nothing while pending_volume is 4.
    if (st.pending_volume != 4) {
      st.current_voice = st.pending_voice;
      st.current_volume = std::exchange(st.pending_volume, 4);
    }
  }
  LedExecutor executor_;
};

TEST_F(LedTest, HoldNeverReplacesAPendingPatternAndOffNeverAPendingVoice) {
  auto& st = ctx_->st();
  const auto blink = executor::led::led_data(pattern(orvik::led::BLINK, {orvik::led::RED}));
  const auto hold = executor::led::led_data(pattern(orvik::led::HOLD_LED, {orvik::led::BLUE}));
  // The result is true when the call is refused, as with the uninitialised arm below, and false
  // otherwise.
  EXPECT_FALSE(executor::led::set_led(*ctx_, hold));  // nothing pending: taken
  EXPECT_EQ(st.pending_led, hold);
  EXPECT_FALSE(executor::led::set_led(*ctx_, blink));
  // A HOLD dropped in favour of the pending blink also returns false, so the caller can't tell
  // from the result that its pattern was not queued.
  EXPECT_FALSE(executor::led::set_led(*ctx_, hold));
  EXPECT_EQ(st.pending_led, blink);

  EXPECT_FALSE(executor::led::set_voice(*ctx_, 0, 3));  // OFF with nothing pending: taken
  EXPECT_EQ(st.pending_volume, 3u);
  // A real voice does replace the pending OFF: voice 0 at volume 3 becomes voice 5 at volume 2,
  // and the OFF that follows changes neither number.
  EXPECT_FALSE(executor::led::set_voice(*ctx_, 5, 2));
  EXPECT_FALSE(executor::led::set_voice(*ctx_, 0, 3));  // OFF keeps the pending voice
  EXPECT_EQ(st.pending_voice, 5u);
  EXPECT_EQ(st.pending_volume, 2u);

  st.arm_initialised = false;
  EXPECT_TRUE(executor::led::set_led(*ctx_, blink));
  EXPECT_TRUE(executor::led::set_voice(*ctx_, 1, 1));
}

TEST_F(LedTest, CommandsCompleteWhenTheBoardReportsTheRequestedValues) {
  auto& st = ctx_->st();
  auto set_led = exec(led::SetLed{pattern(orvik::led::BREATH, {orvik::led::GREEN, orvik::led::WHITE})});
  auto set_fan = exec(led::SetFan{2});
  auto set_voice = exec(led::SetVoice{5, 3});
  EXPECT_EQ(st.pending_fan, 2u);
  EXPECT_EQ(st.pending_voice, 5u);
  // Queuing a value is not enough for success. The current values still differ from the requested
  // ones, so the command keeps running until board_takes() has copied them over.
  check_at(1100);
  EXPECT_EQ(set_led.cur_state(), CmdState::running());
  board_takes();
  check_at(1110);
  EXPECT_EQ(set_led.cur_state(), CmdState::success());
  EXPECT_EQ(set_fan.cur_state(), CmdState::success());
  EXPECT_EQ(set_voice.cur_state(), CmdState::success());
  EXPECT_EQ(st.current_led.colors.size(), 2u);

  // A board that never answers: Timeout after 10 s.
  auto lost = exec(led::SetFan{1});
  // The command was queued at 1110, and the limit must be passed, not just reached: at 11110 it is
  // still running, at 11111 it has failed.
  check_at(1110 + 10000);
  EXPECT_EQ(lost.cur_state(), CmdState::running());
  check_at(1110 + 10001);
  EXPECT_EQ(lost.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
}

TEST_F(LedTest, RefusalsAndInvalidValues) {
  auto& st = ctx_->st();
  // The text is taken first because running the command moves it away. Wrapping it in Cmd gives
  // access to text(), and std::get then takes the LedCmd back out.
  const auto expect = [&](cmd::LedCmd c, CmdError::Kind kind) {
    cmd::cmd::Cmd whole{std::move(c)};
    const std::string text = cmd::cmd::text(whole);
    EXPECT_EQ(exec(std::get<cmd::LedCmd>(std::move(whole))).cur_state(), CmdState::faild(kind)) << text;
  };
  expect(led::SetLed{pattern(static_cast<orvik::led::LedMode>(9), {})}, CmdError::Kind::InvalidData);
  expect(led::SetLed{pattern(orvik::led::BLINK, {static_cast<orvik::led::LedColor>(16)})}, CmdError::Kind::InvalidData);
  // A fan value of 3 or a volume of 4 has to be refused, because in the pending fields those
  // numbers mean that nothing is pending; such a request would look like none at all.
  expect(led::SetFan{3}, CmdError::Kind::InvalidData);
  expect(led::SetVoice{16, 1}, CmdError::Kind::InvalidData);
  expect(led::SetVoice{1, 4}, CmdError::Kind::InvalidData);
  expect(led::State{RobotState::Idle}, CmdError::Kind::PowerOff);  // the table is empty
  // From here on the values themselves are valid, so the PowerOff failures come from the emergency
  // stop alone.
  st.estop_reason = status::EstopReason::Manual;
  EXPECT_EQ(exec(led::SetLed{pattern(orvik::led::BLINK, {})}).cur_state(), CmdState::faild(CmdError::Kind::PowerOff));
  EXPECT_EQ(exec(led::SetFan{1}).cur_state(), CmdState::faild(CmdError::Kind::PowerOff));
  EXPECT_EQ(exec(led::SetVoice{1, 1}).cur_state(), CmdState::faild(CmdError::Kind::PowerOff));
  // A refused command must leave no trace. All three marks are still in place after the invalid
  // values as well as after the stop, so nothing would reach the board later.
  EXPECT_FALSE(st.pending_led);
  EXPECT_EQ(st.pending_fan, 3u);
  EXPECT_EQ(st.pending_volume, 4u);
}

TEST_F(LedTest, StyleOfAState) {
  auto& st = ctx_->st();
  led::LedStyles styles;
  styles[static_cast<int>(RobotState::Idle)] = style(orvik::led::OPEN_LED, orvik::led::BLUE, 1, 2);
  // Voice 20 and volume 7 are beyond what SetVoice accepts, yet the table takes them. They are
  // replaced only when the style is applied.
  styles[static_cast<int>(RobotState::Moving)] = style(orvik::led::WATER, orvik::led::GOLD, 20, 7);
  const led::LedStyle bare{false, {}, orvik::led::TEACH_MODE_ON, orvik::led::LOW};
  styles[static_cast<int>(RobotState::Teaching)] = bare;
  EXPECT_EQ(exec(led::SetLedStyles{styles}).cur_state(), CmdState::running());

  EXPECT_FALSE(executor_.led_for_state(*ctx_, RobotState::Idle));
  ASSERT_TRUE(st.pending_led);
  EXPECT_EQ(st.pending_led->mode, static_cast<std::uint32_t>(orvik::led::OPEN_LED));
  EXPECT_EQ(st.pending_led->colors, (status::FixedVec<std::uint32_t, status::kMaxLedColors>{orvik::led::BLUE}));
  EXPECT_EQ(st.pending_voice, 1u);
  EXPECT_EQ(st.pending_volume, 2u);
  // Emptying the pending values between states makes sure that the next checks see only what the
  // next call queued.
  board_takes();

  // Voice 20 plays OFF; volume 7 is sent as MUTE.
  EXPECT_FALSE(executor_.led_for_state(*ctx_, RobotState::Moving));
  // Volume 0 is a real request for silence, unlike 4, which would mean that no voice is pending.
  EXPECT_EQ(st.pending_voice, 0u);
  EXPECT_EQ(st.pending_volume, 0u);
  board_takes();

  // Without LED data: no colours, mode and speed 0 (the board keeps its pattern).
  EXPECT_FALSE(executor_.led_for_state(*ctx_, RobotState::Teaching));
  ASSERT_TRUE(st.pending_led);
  EXPECT_EQ(*st.pending_led, status::LedData{});
  EXPECT_EQ(st.pending_voice, static_cast<std::uint32_t>(orvik::led::TEACH_MODE_ON));
  board_takes();

  // A state without a style: nothing is sent.
  EXPECT_FALSE(executor_.led_for_state(*ctx_, RobotState::Paused));
  EXPECT_FALSE(st.pending_led);
  EXPECT_EQ(st.pending_volume, 4u);

  // Removing a style: a later change into that state sends nothing.
  EXPECT_EQ(exec(led::SetLedStyle{RobotState::Idle, std::nullopt}).cur_state(), CmdState::running());
  // A state with no style returns false, just like one that was applied; only the pending values
  // show the difference.
  EXPECT_FALSE(executor_.led_for_state(*ctx_, RobotState::Idle));
  EXPECT_FALSE(st.pending_led);
  EXPECT_EQ(exec(led::SetLedStyle{RobotState::Idle, style(orvik::led::BLINK, orvik::led::RED, 0, 0)}).cur_state(),
            CmdState::running());
  auto state = exec(led::State{RobotState::Idle});
  EXPECT_EQ(st.pending_led->mode, static_cast<std::uint32_t>(orvik::led::BLINK));
  // board_takes() is not called before this check, so State succeeds without waiting for the board
  // to show the new pattern, unlike SetLed.
  check_at(1011);
  EXPECT_EQ(state.cur_state(), CmdState::success());

  // With the arm's power off the call returns true even though Idle has a style again.
  st.arm_power = false;
  EXPECT_TRUE(executor_.led_for_state(*ctx_, RobotState::Idle));
}

TEST_F(LedTest, GetLedStylesAnswersACopyOfTheTable) {
  auto [tx, rx] = cmd::reply::oneshot<led::LedStyles>();
  auto state = exec(led::GetLedStyles{std::move(tx)});
  // The answer is already there before any monitor check; the command's own success only follows
  // at the check below. An empty table is answered as an empty map, not as a failure.
  auto empty = rx.try_recv();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  check_at(1011);
  EXPECT_EQ(state.cur_state(), CmdState::success());

  exec(led::SetLedStyle{RobotState::Estop, style(orvik::led::BLINK, orvik::led::RED, 2, 3)});
  auto [tx2, rx2] = cmd::reply::oneshot<led::LedStyles>();
  exec(led::GetLedStyles{std::move(tx2)});
  auto table = rx2.try_recv();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->count(static_cast<int>(RobotState::Estop)), 1u);
  // The voice given as the number 2 comes back equal to the STOPING enumerator.
  EXPECT_EQ(table->at(static_cast<int>(RobotState::Estop)).voice, orvik::led::STOPING);

  auto [tx3, rx3] = cmd::reply::oneshot<led::LedStyles>();
  { auto gone = std::move(rx3); }
  // With the receiver destroyed there is nobody to answer, and the command fails at once instead
  // of running.
  EXPECT_EQ(exec(led::GetLedStyles{std::move(tx3)}).cur_state(), CmdState::faild(CmdError::Kind::ChClose));
}

}  // namespace
}  // namespace file_led_test
