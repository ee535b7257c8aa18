// Buttons: gestures recognised from input samples and published once as Button events.
#include <gtest/gtest.h>

#include <map>

#include "controller/executor/button.hpp"
#include "peripheral_fixture.hpp"

namespace file_button_test {
namespace {

using namespace controller_test;
using executor::button::ButtonState;

constexpr std::int32_t kRobot = 0;       // orvik.io.IoDevice ROBOT
constexpr std::int32_t kFlangeBtn = 12;  // FLANGE_BTN

::controller::cmd::button::ButtonIndex index(std::int32_t device, std::uint32_t pin) { return {device, pin}; }

/// A published gesture: when (ms after the start), device, pin, state, time.
struct Gesture {
  std::uint64_t at;
  std::uint32_t device;
  std::uint32_t pin;
  std::uint32_t state;
  std::uint32_t time;
  friend bool operator==(const Gesture&, const Gesture&) = default;
};

class ButtonTest : public PeripheralTest {
 protected:
  void SetUp() override {
    PeripheralTest::SetUp();
    enable(kRobot, 3);
  }
  cmd::state::CmdStateReceiver enable(std::int32_t device, std::uint32_t pin) {
    return run(cmd::ButtonCmd{cmd::button::Enable{index(device, pin)}},
               [this](auto c, auto& ctx, auto& m) { executor_.exec(std::move(c), ctx, m); });
  }
  cmd::state::CmdStateReceiver disable(std::int32_t device, std::uint32_t pin) {
    return run(cmd::ButtonCmd{cmd::button::Disable{index(device, pin)}},
               [this](auto c, auto& ctx, auto& m) { executor_.exec(std::move(c), ctx, m); });
  }
  /// `ms` of samples every `step` ms at level `pressed` (robot pin 3), each followed by the cycle's publication;
  /// the gestures published meanwhile are collected.
  void input(bool pressed, std::uint64_t ms, std::int32_t device = kRobot, std::uint32_t pin = 3,
             std::uint64_t step = 10) {
    for (std::uint64_t t = 0; t < ms; t += step) {
      now_ += step;
      executor::button::update_button(*ctx_, device, pin, pressed, step);
      publish();
    }
  }
  /// The cycle's step, collecting what it published (events arrive through the forwarding thread: wait for one
  /// only when a new gesture stands).
  void publish() {
    const bool fresh = new_gesture();
    executor_.tick(*ctx_, monitor_);
    while (auto e = rx_.recv_for(fresh ? 500 : 0)) {
      const auto& b = std::get<event::ev::Button>(**e);
      gestures_.push_back({now_, b.button.device, b.button.pin, b.status.state, b.status.time});
      if (fresh) break;
    }
  }
  /// A reported gesture other than the one seen at the previous publication.
  bool new_gesture() {
    bool fresh = false;
    for (const auto& e : ctx_->buttons.entries()) {
      const auto pair = std::make_pair(e.button.reported_state, e.button.reported_value);
      auto& seen = seen_[e.key.pin + 1000 * static_cast<std::uint32_t>(e.key.device)];
      if (pair != seen && pair.first != ButtonState::Empty) fresh = true;
      seen = pair;
    }
    return fresh;
  }

  std::map<std::uint32_t, std::pair<ButtonState, std::int32_t>> seen_;
  executor::button::ButtonExecutor executor_;
  std::uint64_t now_ = 0;
  std::vector<Gesture> gestures_;
};

TEST_F(ButtonTest, TwoShortPressesMakeOneClickOfTwo) {
  input(false, 50);
  input(true, 100);
  input(false, 300);
  input(true, 100);
  input(false, 2000);
  // The series ends 1200 ms after the second release (at 550 ms).
  ASSERT_EQ(gestures_.size(), 1u);
  EXPECT_EQ(gestures_[0], (Gesture{1760, 0, 3, 3, 2}));
}

TEST_F(ButtonTest, HoldingIsOneLongPressThenUpWithTheHoldTime) {
  input(true, 2000);
  input(false, 1500);
  ASSERT_EQ(gestures_.size(), 2u);
  EXPECT_EQ(gestures_[0], (Gesture{1210, 0, 3, 2, 0}));
  EXPECT_EQ(gestures_[1], (Gesture{2010, 0, 3, 1, 2000}));

  // A click series runs out during a following hold: its click comes before the long press.
  gestures_.clear();
  input(true, 300);
  input(false, 200);
  input(true, 2000);
  input(false, 100);
  ASSERT_EQ(gestures_.size(), 3u);
  EXPECT_EQ(gestures_[0].state, 3u);
  EXPECT_EQ(gestures_[0].time, 1u);
  EXPECT_EQ(gestures_[1].state, 2u);
  EXPECT_EQ(gestures_[2].state, 1u);
  EXPECT_EQ(gestures_[2].time, 2000u);
}

TEST_F(ButtonTest, AClickSeriesCountsAtMostTwoHundred) {
  for (int i = 0; i < 250; ++i) {
    input(true, 20);
    input(false, 20);
  }
  input(false, 1300);
  // From the 200th click on the series is no longer extended: it ends 1200 ms later, and the presses after
  // that start a new one.
  ASSERT_EQ(gestures_.size(), 2u);
  EXPECT_EQ(gestures_[0].state, 3u);
  EXPECT_EQ(gestures_[0].time, 200u);
  EXPECT_EQ(gestures_[0].at, 7990 + 1200u);  // 1200 ms after the 200th release
  EXPECT_EQ(gestures_[1].state, 3u);
  EXPECT_LT(gestures_[1].time, 50u);
}

TEST_F(ButtonTest, SlowlyPolledInputsAndDeviceGestures) {
  // A flange button sampled every 30 ms (three polled devices): the same gesture, published once although the
  // reported pair stands for three cycles.
  enable(kFlangeBtn, 1);
  for (int i = 0; i < 5; ++i) {
    now_ += 30;
    executor::button::update_button(*ctx_, kFlangeBtn, 1, true, 30);
    publish();
    publish();
    publish();
  }
  for (int i = 0; i < 50; ++i) {
    now_ += 30;
    executor::button::update_button(*ctx_, kFlangeBtn, 1, false, 30);
    publish();
    publish();
    publish();
  }
  ASSERT_EQ(gestures_.size(), 1u);
  EXPECT_EQ(gestures_[0].device, 12u);
  EXPECT_EQ(gestures_[0].time, 1u);

  // A device that recognises gestures itself: reported as given, once while it stands.
  executor::button::set_button_state(*ctx_, kFlangeBtn, 1, ButtonState::LongDown, 7);
  publish();
  publish();
  ASSERT_EQ(gestures_.size(), 2u);
  EXPECT_EQ(gestures_[1].state, 2u);
  EXPECT_EQ(gestures_[1].time, 7u);
}

TEST_F(ButtonTest, UnregisteredInputsAreIgnoredAndDisableAlwaysSucceeds) {
  input(true, 100, kRobot, 4);
  input(false, 1500, kRobot, 4);
  EXPECT_TRUE(gestures_.empty());
  auto never = disable(kRobot, 9);
  auto gone = disable(kRobot, 3);
  check_at(1011);
  EXPECT_EQ(never.cur_state(), CmdState::success());
  EXPECT_EQ(gone.cur_state(), CmdState::success());
  input(true, 100);
  input(false, 1500);
  EXPECT_TRUE(gestures_.empty());
  EXPECT_EQ(ctx_->buttons.size(), 0u);

  // Enabling again starts from a clean state.
  EXPECT_EQ(enable(kRobot, 3).cur_state(), CmdState::running());
  input(false, 10);
  input(true, 50);
  input(false, 1300);
  ASSERT_EQ(gestures_.size(), 1u);
  EXPECT_EQ(gestures_[0].time, 1u);
}

TEST_F(ButtonTest, ATableFullOfButtonsRefusesTheNextEnable) {
  for (std::uint32_t pin = 0; ctx_->buttons.size() < common::buttons::ButtonTable::kCapacity; ++pin) {
    ASSERT_EQ(enable(kFlangeBtn, pin).cur_state(), CmdState::running());
  }
  EXPECT_EQ(enable(kRobot, 99).cur_state(), CmdState::faild(CmdError::Kind::MemoryOverflow));
  EXPECT_EQ(enable(kRobot, 3).cur_state(), CmdState::running());  // already there: reset
  // The table stays ordered by device, then pin.
  const auto entries = ctx_->buttons.entries();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.key < b.key; }));
}

TEST_F(ButtonTest, PublishingNeitherAllocatesNorFreesNorWaits) {
  input(false, 20);
  test_support::NoAllocScope alloc;
  test_support::NoWaitScope wait;
  for (int i = 0; i < 300; ++i) {
    executor::button::update_button(*ctx_, kRobot, 3, (i / 40) % 2 == 0, 10);
    executor_.tick(*ctx_, monitor_);
  }
  EXPECT_TRUE(alloc.clean()) << alloc.allocations() << " " << alloc.frees();
  EXPECT_EQ(wait.waits(), 0u);
}

}  // namespace
}  // namespace file_button_test
