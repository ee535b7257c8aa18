// The 1 ms bus loop on the simulated master with a hand-moved clock: window timing, hand-over of input and
// output images, the bus state, the change detection and the reset policy.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "controller/ethercat_arm/bus.hpp"
#include "controller/testing/sim_master.hpp"
#include "guards.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_ethercat_bus_test {
namespace {

using namespace ::controller::ethercat_arm::bus;
namespace rtdm = ::controller::ethercat_arm::rtdm;
using rtdm::ManualClock;
using rtdm::SimMaster;

int g_reboots = 0;
void count_reboot() noexcept { ++g_reboots; }

constexpr std::uint64_t kMs = 1'000'000;

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reboots = 0;
    auto b = EtherCat::create(sim_, 0, clock_.clock(), &count_reboot);
    ASSERT_TRUE(b);
    bus_.emplace(std::move(*b));
    auto ch = bus_->take_channel();
    ASSERT_TRUE(ch);
    ch_.emplace(std::move(*ch));
  }
  /// Moves the clock by `ns` and ticks.
  bool step(std::uint64_t ns = kMs) {
    clock_.advance(ns);
    auto r = bus_->tick();
    EXPECT_TRUE(r);
    return r && *r;
  }
  /// Ticks until a window ends; the number of ticks.
  int to_window_end() {
    for (int n = 1; n <= 100; ++n) {
      if (step()) return n;
    }
    ADD_FAILURE() << "no window end";
    return 0;
  }
  /// Operational from the next window end on; the controller's first image is taken there.
  void reach_operation() {
    sim_.set_operational(true);
    to_window_end();  // reads the state
    ASSERT_TRUE(bus_->master().operational());
  }
  Image image(std::uint8_t fill) {
    Image i;
    i.fill(fill);
    return i;
  }
  std::size_t drain_inputs() {
    std::size_t n = 0;
    while (ch_->rx.try_recv()) ++n;
    return n;
  }

  test_support::TempRoot root_;
  ManualClock clock_{1'000 * kMs};
  SimMaster sim_;
  std::optional<EtherCat> bus_;
  std::optional<EtherCatChannel> ch_;
};

TEST_F(Bus, TheChannelIsHandedOutOnce) { EXPECT_FALSE(bus_->take_channel()); }

TEST_F(Bus, TicksTooCloseTogetherDoNothing) {
  step();
  const unsigned receives = sim_.record().receives;
  EXPECT_FALSE(step(300'000));
  EXPECT_EQ(sim_.record().receives, receives);
  step(300'000);  // 0.6 ms after the last tick end
  EXPECT_EQ(sim_.record().receives, receives + 1);
}

TEST_F(Bus, WithoutOperationAWindowEndsEveryTenMilliseconds) {
  EXPECT_EQ(bus_->error(), ErrorKind::Disconnect);
  EXPECT_TRUE(step());  // the first tick runs the not-operational branch and ends a window
  EXPECT_EQ(bus_->error(), ErrorKind::Disconnect);
  int ends = 0;
  for (int i = 0; i < 100; ++i) ends += step() ? 1 : 0;
  EXPECT_EQ(ends, 10);
  EXPECT_EQ(drain_inputs(), 0u);
}

TEST_F(Bus, InOperationImagesAreExchangedOncePerWindow) {
  step();
  reach_operation();
  ASSERT_TRUE(ch_->tx.try_send(image(0x11)));
  EXPECT_EQ(to_window_end(), 10);  // the window the not-operational branch restarted
  EXPECT_EQ(bus_->error(), ErrorKind::None);
  // The output image went into the domain and to the board.
  EXPECT_EQ(sim_.slave_outputs()[0], 0x11);
  EXPECT_EQ(sim_.slave_outputs()[99], 0x11);
  // The board answers; the input image is handed over after 8.6 ms, the window ends after 9.6 ms.
  std::fill(sim_.slave_inputs().begin(), sim_.slave_inputs().end(), 0x22);
  ASSERT_TRUE(ch_->tx.try_send(image(0x33)));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(step()) << i;
  EXPECT_EQ(drain_inputs(), 0u);
  EXPECT_FALSE(step());  // 9 ms: inputs
  auto in = ch_->rx.try_recv();
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)[0], 0x11);    // the outputs as they stood
  EXPECT_EQ((*in)[100], 0x22);  // and the inputs
  EXPECT_TRUE(step());          // 10 ms: the next output image, a new window
  EXPECT_EQ(sim_.slave_outputs()[0], 0x33);
}

TEST_F(Bus, HandOverAndWindowEndComeStrictlyAfterTheirThresholds) {
  step();
  reach_operation();
  ASSERT_TRUE(ch_->tx.try_send(image(1)));
  ASSERT_GT(to_window_end(), 0);  // the window starts with this tick
  sim_.slave_inputs()[0] = 0x22;   // a new input image
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(step());
  EXPECT_FALSE(step(600'000));  // 8.6 ms: not yet
  EXPECT_EQ(drain_inputs(), 0u);
  ASSERT_TRUE(ch_->tx.try_send(image(2)));
  EXPECT_FALSE(step(1'000'000));  // 9.6 ms: the inputs, but the window goes on
  EXPECT_EQ(drain_inputs(), 1u);
  EXPECT_EQ(sim_.slave_outputs()[0], 1);
  EXPECT_TRUE(step(600'000));  // 10.2 ms: the next output, a new window
  EXPECT_EQ(sim_.slave_outputs()[0], 2);
}

TEST_F(Bus, AControllerThatNeverSendsLeavesTheWindowOpen) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  step();
  reach_operation();
  std::fill(sim_.slave_inputs().begin(), sim_.slave_inputs().end(), 0x5A);
  EXPECT_EQ(to_window_end(), 10);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(step()) << i;  // every later tick ends a window too
  EXPECT_EQ(bus_->error(), ErrorKind::TxEmpty);
  EXPECT_EQ(drain_inputs(), 0u);  // and no input image is handed over
  EXPECT_TRUE(log.wait_for("WARN orvik_rc_net_ethercat - EtherCat tx buf is empty."));
  ASSERT_TRUE(ch_->tx.try_send(image(1)));
  EXPECT_TRUE(step());
  EXPECT_EQ(bus_->error(), ErrorKind::None);  // cleared by the next image taken
}

TEST_F(Bus, UnchangedInputsFailTheBusAfterThreeThousandWindows) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  step();
  reach_operation();
  std::fill(sim_.slave_inputs().begin(), sim_.slave_inputs().end(), 7);
  auto window = [&] {
    EXPECT_TRUE(ch_->tx.try_send(image(0)));
    to_window_end();
    drain_inputs();
  };
  window();  // takes the first output image
  window();  // hands over the first input image: 7s
  EXPECT_EQ(bus_->rx_unchanged(), 0);
  EXPECT_EQ(bus_->rx_sums(), (std::array<std::uint8_t, 4>{175, 175, 175, 175}));
  for (int i = 0; i < 2999; ++i) window();
  EXPECT_EQ(bus_->rx_unchanged(), 2999);
  EXPECT_EQ(bus_->error(), ErrorKind::None);
  window();
  EXPECT_EQ(bus_->rx_unchanged(), 3000);
  EXPECT_EQ(bus_->error(), ErrorKind::None);
  EXPECT_TRUE(log.wait_for("WARN orvik_rc_net_ethercat - EtherCat rx buf unchanged."));
  EXPECT_TRUE(log.wait_for("WARN orvik_rc_net_ethercat - EtherCat rx buf: [0, 0, 0, 0"));
  window();
  EXPECT_EQ(bus_->error(), ErrorKind::RxFailed);
  sim_.slave_inputs()[5] = 8;
  EXPECT_TRUE(ch_->tx.try_send(image(0)));
  to_window_end();
  EXPECT_EQ(drain_inputs(), 1u);
  EXPECT_EQ(bus_->error(), ErrorKind::None);
  EXPECT_EQ(bus_->rx_unchanged(), 0);
}

TEST_F(Bus, ChangesThatKeepTheLaneSumsAreStillHandedOver) {
  step();
  reach_operation();
  auto window = [&] {
    EXPECT_TRUE(ch_->tx.try_send(image(0)));
    to_window_end();
    return drain_inputs();
  };
  window();
  auto in = sim_.slave_inputs();
  in[84] = 0x10;  // a board word byte
  in[88] = 0x20;
  EXPECT_EQ(window(), 1u);
  // Two bytes four apart exchange their values: same lane sums, different image.
  std::swap(in[84], in[88]);
  EXPECT_EQ(window(), 1u);
  // The estop bit set with a compensating byte in the same lane.
  in[84] = static_cast<std::uint8_t>(in[84] + 0x04);
  in[92] = static_cast<std::uint8_t>(in[92] - 0x04);
  EXPECT_EQ(window(), 1u);
  EXPECT_EQ(window(), 0u);  // the same image again is not
  EXPECT_EQ(bus_->rx_unchanged(), 1);
}

TEST_F(Bus, AFullInputQueueDropsTheImage) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  step();
  reach_operation();
  for (int i = 0; i < 5; ++i) {
    sim_.slave_inputs()[0] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(ch_->tx.try_send(image(0)));
    to_window_end();
  }
  EXPECT_TRUE(log.wait_for("WARN orvik_rc_net_ethercat - EtherCat rx buf is full."));
  EXPECT_EQ(drain_inputs(), 3u);
}

TEST_F(Bus, ThirtySecondsWithoutOperationResetTheMaster) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  step();  // not operational from here
  ASSERT_TRUE(ch_->tx.try_send(image(9)));
  for (int i = 0; i < 29'999; ++i) step();
  EXPECT_EQ(sim_.record().resets, 0u);
  step();
  EXPECT_EQ(sim_.record().resets, 1u);  // soft: no input image was ever handed over
  EXPECT_EQ(g_reboots, 0);
  EXPECT_FALSE(ch_->rx.try_recv());
  EXPECT_TRUE(ch_->tx.try_send(image(9)));  // the waiting output image was discarded
  EXPECT_TRUE(log.wait_for("WARN orvik_rc_net_ethercat - EtherCat reset."));
  for (int i = 0; i < 30'000; ++i) step();
  EXPECT_EQ(sim_.record().resets, 2u);  // and again every 30 s
}

TEST_F(Bus, LosingALinkThatCarriedInputsRebootsTheBox) {
  // The controller's images carry its receive half too (never all zero); the domain keeps it over a lost link.
  step();
  reach_operation();
  sim_.slave_inputs()[3] = 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ch_->tx.try_send(image(0x01)));
    to_window_end();
  }
  ASSERT_EQ(drain_inputs(), 1u);
  EXPECT_EQ(bus_->rx_sums(), (std::array<std::uint8_t, 4>{0, 0, 0, 1}));
  sim_.set_operational(false);
  ASSERT_TRUE(ch_->tx.try_send(image(0x01)));
  to_window_end();  // reads the lost state
  EXPECT_FALSE(bus_->master().state().link_up);
  step();
  EXPECT_EQ(bus_->error(), ErrorKind::Disconnect);
  for (int i = 0; i < 29'999; ++i) step();
  EXPECT_EQ(g_reboots, 0);
  step();
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(sim_.record().resets, 0u);
}

TEST_F(Bus, ReachingOperationClearsTheDisconnect) {
  step();
  EXPECT_EQ(bus_->error(), ErrorKind::Disconnect);
  reach_operation();
  step();
  EXPECT_EQ(bus_->error(), ErrorKind::None);
}

TEST_F(Bus, TicksNeitherAllocateNorFree) {
  step();
  reach_operation();
  Image out = image(0);
  test_support::NoAllocScope guard;
  test_support::NoWaitScope waits;
  for (int w = 0; w < 50; ++w) {
    sim_.slave_inputs()[0] = static_cast<std::uint8_t>(w);
    (void)ch_->tx.try_send(out);
    for (int i = 0; i < 10; ++i) (void)bus_->tick(), clock_.advance(kMs);
    while (auto in = ch_->rx.try_recv()) {
    }
  }
  EXPECT_TRUE(guard.clean()) << guard.allocations() << " " << guard.frees();
  EXPECT_EQ(waits.waits(), 0u);
}

TEST(EasyRetry, RetriesUntilASuccessAndOnceMoreAtTheEnd) {
  int calls = 0;
  auto succeed_third = [&]() -> std::optional<int> {
    ++calls;
    return calls == 3 ? std::optional<int>(7) : std::nullopt;
  };
  EXPECT_EQ(::controller::ethercat_arm::easy_retry::retry(5, succeed_third, std::chrono::milliseconds(1)), 7);
  EXPECT_EQ(calls, 3);
  calls = 0;
  auto never = [&]() -> std::optional<int> {
    ++calls;
    return std::nullopt;
  };
  EXPECT_FALSE(::controller::ethercat_arm::easy_retry::retry(5, never, std::chrono::milliseconds(1)));
  EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace file_ethercat_bus_test
