// The communication-board link: output words from the status record, board requests by start-up state, and
// the input words applied to the record (estop, CAN fault, IO, power edges, board information).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/ethercat_arm/board_link.hpp"
#include "controller/net/pdo.hpp"
#include "fixture.hpp"
#include "guards.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_board_link_test {
namespace {

using namespace controller;
namespace pdo = net::comboard::hardware::ethercat::pdo;
namespace exec = ::controller::ethercat_arm::board;
namespace can = net::can;
namespace st = common::state::st;
using pdo::FunctionCode;
using status::EstopReason;

// Holds the arguments of one update_button() call. The defaulted comparison lets a recorded call
// be checked against a literal in one step.
struct Sample {
  std::uint32_t device, pin;
  bool pressed;
  std::uint64_t elapsed;
  bool operator==(const Sample&) const = default;
};

// Keeps the calls in the order the link makes them. The vectors allocate as they grow, so the test
// that forbids allocation uses its own counting hooks instead.
struct RecordingHooks final : exec::BoardHooks {
  void can_error(can::CanError e) noexcept override { errors.push_back(e); }
  void update_button(std::uint32_t device, std::uint32_t pin, bool pressed, std::uint64_t elapsed) noexcept override {
    samples.push_back({device, pin, pressed, elapsed});
  }
  std::vector<can::CanError> errors;
  std::vector<Sample> samples;
};

class BoardLink : public ::testing::Test {
 protected:
  // The clock starts at 1000 so that power times can lie just ahead of it (1001) or exactly on it
  // (1000).
  void SetUp() override { ctx_->st().clock_ms = 1000; }

  status::Status& s() { return ctx_->st(); }
  // out_ lives across calls, so a field that the link does not write keeps its earlier value, and
  // several tests depend on that. The returned reference shows the same image, so the next send()
  // overwrites what it refers to.
  pdo::FrameSendData& send() {
    link_.send(*ctx_, out_);
    return out_;
  }
  /// An input image whose function word echoes the last sequence number sent.
  pdo::FrameData input() {
    pdo::FrameData f;
    // The output half is copied along because receive() looks there for the request that is still
    // standing.
    f.send = out_;
    // function_sn is one ahead of the number last sent. Adding 15 modulo 16 steps back by one
    // without going negative: 5 gives 4 and 0 gives 15.
    f.recv.pdo6019.serial_number.value = static_cast<std::uint8_t>((link_.function_sn + 15) % 16);
    return f;
  }
  void receive(const pdo::FrameData& f) { link_.receive(*ctx_, f, hooks_); }
  // Collects up to n events and gives up when one wait passes without any, so the result may be
  // shorter and callers check its size. The wait applies to each event, not to the whole call.
  std::vector<event::Event> events(std::size_t n, std::uint64_t wait_ms = 2000) {
    std::vector<event::Event> out;
    while (out.size() < n) {
      auto e = rx_.recv_for(wait_ms);
      if (!e) break;
      out.push_back(**e);
    }
    return out;
  }

  test_support::TempRoot root_;
  // The receiver and the context below are both built from the eventer. Members are initialised in
  // the order they are declared, so it has to stay ahead of them.
  event::Eventer eventer_ = event::Eventer::create();
  event::EventReceiver rx_ = eventer_.get_receiver();
  std::unique_ptr<common::context::Context> ctx_ = controller_test::make_context(eventer_);
  exec::EtherCat link_;
  pdo::FrameSendData out_;
  RecordingHooks hooks_;
};

// ---- output words ----

TEST_F(BoardLink, SequenceNumbersRunThroughSixteenValues) {
  // Seventeen sends cover one full round and its wrap: 15 is followed by 0, a regular number here,
  // and then by 1 again.
  std::vector<int> seen;
  for (int i = 0; i < 17; ++i) seen.push_back(send().pdo7029.serial_number.value);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1}));
}

TEST_F(BoardLink, ASequenceMismatchIsLoggedWithItsDistance) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  // With function_sn at 0 the expected echo is 15. The first image matches it, and the second
  // carries 14, which is logged as a distance of 1.
  link_.function_sn = 0;
  auto f = input();  // echoes 15: in step
  receive(f);
  f.recv.pdo6019.serial_number.value = 14;
  receive(f);
  EXPECT_TRUE(log.wait_for("ERROR controller::net::comboard::hardware::ethercat::exec - ethercat sn err: 1\n"));
  const std::string text = log.text();
  // Equal first and last positions mean that the text occurs once. The wait above has already
  // ruled out that it is absent, when both searches would also agree.
  EXPECT_EQ(text.find("ethercat sn err"), text.rfind("ethercat sn err"));  // the echo in step logged nothing
}

TEST_F(BoardLink, OutputsReachTheImageModuloTheirWidth) {
  // Entries land on their index modulo 8, of which only the low four bits are kept: 0 and 3 stay,
  // 4 is lost and 9 becomes bit 1, giving 1011. The extra outputs work modulo 16 with twelve bits
  // kept: 1 and 11 stay, 12 is lost and 17 becomes bit 1.
  s().robot_do.assign(16, false);
  for (std::size_t i : {0u, 3u, 4u, 9u}) s().robot_do[i] = true;  // 4 is cut, 9 lands on bit 1
  s().extra_do.assign(20, false);
  for (std::size_t i : {1u, 11u, 12u, 17u}) s().extra_do[i] = true;  // 12 is cut, 17 lands on bit 1
  // The image has two fields for these values, so the third entry has nowhere to go.
  s().robot_ao = {0x1111, 0x2222, 0x3333};
  s().robot_ai_mode = {1, 0};
  s().robot_ao_mode = {0, 1};
  s().extra_ao = {0x4444};
  s().extra_ai_mode = {0, 3};  // the low bit counts
  // With a single entry, the second mode bit is not driven and stays false.
  s().extra_ao_mode = {1};
  out_.pdo7028.extra_ao_2 = 0xBEEF;
  const auto& p = send();
  EXPECT_EQ(p.pdo7026.do_val, 0b1011);
  EXPECT_EQ(p.pdo7026.extra_do_val, 0b1000'0000'0010);
  EXPECT_EQ(p.pdo7027.ao_1, 0x1111);
  EXPECT_EQ(p.pdo7027.ao_2, 0x2222);
  EXPECT_EQ(p.pdo7026.ai_mode, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(p.pdo7026.ao_mode, (std::array<bool, 2>{false, true}));
  EXPECT_EQ(p.pdo7028.extra_ao_1, 0x4444);
  EXPECT_EQ(p.pdo7028.extra_ao_2, 0xBEEF);  // no second entry: the field keeps its value
  EXPECT_EQ(p.pdo7026.extra_ai_mode, (std::array<bool, 2>{false, true}));
  EXPECT_EQ(p.pdo7026.extra_ao_mode, (std::array<bool, 2>{true, false}));
  s().robot_do.assign(16, false);
  EXPECT_EQ(send().pdo7026.do_val, 0);  // outputs switched off clear their bits
}

TEST_F(BoardLink, BoardRequestsFollowTheStartUpState) {
  struct Case {
    const char* name;
    common::state::State state;
    bool box_test_pending = false;
    bool power_off_pending = false;
    bool wanted = false, reported = false;
    // Earliest times for switching power on and off, compared with the clock of 1000. A time of
    // 1001 holds the change back, 1000 already lets it through, and 0 means no hold.
    std::uint64_t on_at = 0, off_at = 0;
    FunctionCode code;
    bool arm_power;  // the image bit (it starts at 0 in every case)
    // The rows below show the index order: Init 0, Resetting 1, ReadComboard 2, ArmPower 3,
    // ConnectDevice 4, ReadDevice 5, Running 6. Reordering the variant would break these numbers.
    std::size_t state_after;  // variant index
  };
  // The rows fix the order of precedence. A pending power-off sends Power ahead of both the box
  // test and the state's own request. The box test also gives way when the arm reports power that
  // is no longer wanted. Otherwise the state decides: switching on leads from Running to ArmPower,
  // switching off leads from ArmPower back to Running.
  const Case cases[] = {
      {"box test first", st::Resetting{}, true, false, true, false, 0, 0, FunctionCode::BoxTest, true, 1},
      {"power-off before box test", st::Resetting{}, true, true, false, false, 0, 0, FunctionCode::Power, false, 1},
      {"estop before box test", st::Running{}, true, false, false, true, 0, 0, FunctionCode::Empty, false, 6},
      {"power-off before states", st::ReadComboard{}, false, true, false, false, 0, 0, FunctionCode::Power, false, 2},
      {"init does nothing", st::Init{3}, false, false, true, false, 0, 0, FunctionCode::Empty, false, 0},
      {"reset", st::Resetting{}, false, false, false, false, 0, 0, FunctionCode::EthercatReset, false, 0},
      {"board information", st::ReadComboard{}, false, false, true, false, 0, 0, FunctionCode::ReadCom, false, 2},
      {"power on held back", st::Running{}, false, false, true, false, 1001, 0, FunctionCode::Empty, false, 6},
      {"power on", st::Running{}, false, false, true, false, 1000, 0, FunctionCode::Empty, true, 3},
      {"power on as reported", st::ConnectDevice{}, false, false, true, true, 0, 0, FunctionCode::Empty, true, 4},
      {"power off held back", st::ArmPower{}, false, false, false, true, 0, 1001, FunctionCode::Empty, false, 3},
      {"power off", st::ArmPower{}, false, false, false, true, 0, 1000, FunctionCode::Empty, false, 6},
      {"power off as reported", st::ReadDevice{}, false, false, false, false, 0, 0, FunctionCode::Empty, false, 5},
  };
  for (const auto& c : cases) {
    // Image and link start afresh for each row, because power bits persist in the image and the
    // link remembers when it last asked for board information.
    out_ = pdo::FrameSendData{};
    link_ = exec::EtherCat{};
    ctx_->state = c.state;
    // An empty test_value means that the box test is still to be done, and any value means it is
    // finished. In the same way, a power-off is pending when its request time is not 0.
    if (c.box_test_pending) {
      s().test_value.reset();
    } else {
      s().test_value = 0xFFFFFFFF;
    }
    s().power_off_requested_at = c.power_off_pending ? 500 : 0;
    s().arm_power_wanted = c.wanted;
    s().arm_power = c.reported;
    s().power_on_at = c.on_at;
    s().power_off_at = c.off_at;
    const auto& p = send();
    EXPECT_EQ(p.pdo7029.function_code, c.code) << c.name;
    EXPECT_EQ(p.pdo7029.function_data, 0u) << c.name;
    EXPECT_EQ(p.pdo7026.arm_power, c.arm_power) << c.name;
    EXPECT_EQ(ctx_->state.index(), c.state_after) << c.name;
    // A reset enters Init with its counter at 0, while a state that was already Init keeps its 3,
    // so send() does not advance the counter.
    if (c.state_after == 0) {
      EXPECT_EQ(std::get<st::Init>(ctx_->state).cycles, std::holds_alternative<st::Init>(c.state) ? 3 : 0) << c.name;
    }
  }
}

TEST_F(BoardLink, TheBoardIsAskedForItsInformationUntilItAnswers) {
  ctx_->state = st::ReadComboard{};
  s().clock_ms = 0;  // even at clock 0 the request counts as sent
  EXPECT_EQ(send().pdo7029.function_code, FunctionCode::ReadCom);
  // A time of 0 is reserved for "not asked yet", so a request sent at clock 0 must be recorded as
  // something else or its answer would be ignored.
  EXPECT_NE(link_.read_com_sent_at, 0u);
  // Unanswered: quiet for the retry interval, then asked again.
  for (std::uint64_t t = 10; t < exec::EtherCat::kReadComRetry; t += 10) {
    s().clock_ms = t;
    EXPECT_EQ(send().pdo7029.function_code, FunctionCode::Empty) << t;
  }
  // One step beyond the interval is used because the recorded time of the first request cannot be
  // 0.
  s().clock_ms = exec::EtherCat::kReadComRetry + 1;
  EXPECT_EQ(send().pdo7029.function_code, FunctionCode::ReadCom);
  // The repeated request starts a new interval, so the next cycle is quiet again.
  s().clock_ms += 10;
  EXPECT_EQ(send().pdo7029.function_code, FunctionCode::Empty);
}

TEST_F(BoardLink, TheBoxTestHoldsEveryOtherRequestAndItsPowerBitOutlastsIt) {
  // An empty value makes the box test pending, and it stays so until the board's answer fills it.
  s().test_value.reset();
  s().arm_power_wanted = true;  // as the box test command leaves it
  ctx_->state = st::Resetting{};
  s().power_off_requested_at = 0;
  // Unlike the request for board information, the box test is repeated in every cycle until it is
  // answered.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send().pdo7029.function_code, FunctionCode::BoxTest);
    EXPECT_TRUE(out_.pdo7026.arm_power);
  }
  // The answer is recognised by its function code, and its data word is stored unchanged as the
  // test value. That ends the test and lets the start-up state make requests again.
  auto answer = input();
  answer.recv.pdo6019.function_code = FunctionCode::BoxTest;
  answer.recv.pdo6019.function_data = 0xABCDEF;
  receive(answer);
  ASSERT_TRUE(s().test_value);
  EXPECT_EQ(*s().test_value, 0xABCDEFu);
  // Reset, Init and ReadComboard leave the bit as the box test set it.
  EXPECT_EQ(send().pdo7029.function_code, FunctionCode::EthercatReset);
  EXPECT_TRUE(std::holds_alternative<st::Init>(ctx_->state));
  EXPECT_TRUE(send().pdo7026.arm_power);
  // send() does nothing in Init, so the test moves the state on by hand.
  ctx_->state = st::ReadComboard{};
  EXPECT_EQ(send().pdo7029.function_code, FunctionCode::ReadCom);
  EXPECT_TRUE(out_.pdo7026.arm_power);
  ctx_->state = st::Running{};
  s().arm_power_wanted = false;
  EXPECT_FALSE(send().pdo7026.arm_power);  // the power branch finally follows the wanted power
}

// ---- input words ----

TEST_F(BoardLink, TheHardEstopStopsTheArmOnItsRisingEdge) {
  // The record is put into its ready condition first, so that the estop has wanted power to
  // withdraw.
  controller_test::make_ready(s());
  auto f = input();
  f.recv.pdo6016.hard_estop = true;
  receive(f);
  receive(f);  // held: nothing more
  EXPECT_TRUE(s().hard_estop_lock);
  EXPECT_FALSE(s().arm_power_wanted);
  EXPECT_EQ(s().estop_reason, EstopReason::HardEstop);
  // The image was received twice, but only the rising edge raises events: first the Estop with its
  // reason, then a Stop marked as coming from the system.
  auto ev = events(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<event::ev::Estop>(ev[0]).reason, EstopReason::HardEstop);
  EXPECT_TRUE(std::get<event::ev::Stop>(ev[1]).is_sys);
  f.recv.pdo6016.hard_estop = false;
  receive(f);
  EXPECT_FALSE(s().hard_estop_lock);
  // The short wait for one more event would also catch a late one caused by the second, held
  // image.
  EXPECT_TRUE(events(1, 200).empty());  // release and hold raise nothing
}

TEST_F(BoardLink, CanFaultsArePassedOnOncePerChange) {
  auto f = input();
  // The repeated Claw is dropped because it equals the previous value, and Empty is not passed on
  // since it is no fault. Of five images, three reach the hook.
  const can::CanError sequence[] = {can::CanError::Claw, can::CanError::Claw, can::CanError::Empty,
                                    can::CanError::Joint3, can::CanError::Lamp};
  for (auto e : sequence) {
    f.recv.pdo6016.can_error = e;
    receive(f);
  }
  EXPECT_EQ(hooks_.errors, (std::vector<can::CanError>{can::CanError::Claw, can::CanError::Joint3, can::CanError::Lamp}));
  EXPECT_EQ(link_.last_can_error, 10);
}

TEST_F(BoardLink, DigitalInputsAreSampledModuloTheirWidth) {
  ASSERT_EQ(ctx_->config.cfg.robot_di_num, 16u);
  ctx_->config.cfg.robot_extra_di_num = 14;
  // With 14 inputs configured but only 13 entries, the link has to stop writing at the end of the
  // list while it still samples the last pin.
  s().extra_di.assign(13, false);  // one entry short of the configured count
  auto f = input();
  f.recv.pdo6016.d_mb_in = 0b0101;
  f.recv.pdo6016.extra_d_mb_in = 0b1000'0000'0010;
  receive(f);
  std::vector<bool> box(s().robot_di.begin(), s().robot_di.end());
  // Bits 0 and 2 of the four-bit word show up at entries 0 and 2 and again at 8 and 10. Entries 4
  // to 7 and 12 to 15 have no bit behind them and read false.
  EXPECT_EQ(box, (std::vector<bool>{1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0}));
  std::vector<bool> extra(s().extra_di.begin(), s().extra_di.end());
  EXPECT_EQ(extra, (std::vector<bool>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  // The box inputs are sampled first as device 0, then the extra board as device 2, so pin k of
  // the extra board is found at position 16 + k.
  ASSERT_EQ(hooks_.samples.size(), 16u + 14u);
  EXPECT_EQ(hooks_.samples[8], (Sample{0, 8, true, 10}));
  EXPECT_EQ(hooks_.samples[16 + 11], (Sample{2, 11, true, 10}));
  EXPECT_EQ(hooks_.samples[16 + 13], (Sample{2, 13, false, 10}));  // sampled although the list ends before it
}

TEST_F(BoardLink, AnalogInputsAndTheExtraBoardFlag) {
  s().extra_ai.assign(2, 0);
  auto f = input();
  f.recv.pdo6017 = {123, 456};
  // The box values read these words as signed hundredths: 0xFF38 is -200 and becomes -2.0, while
  // 500 becomes 5.0.
  f.recv.pdo6018 = {0xFF38, 500};
  f.recv.pdo6016.extra_io = true;
  receive(f);
  EXPECT_EQ(s().robot_ai[0], 123);
  EXPECT_EQ(s().robot_ai[1], 456);
  EXPECT_TRUE(s().comboard_flag);
  EXPECT_DOUBLE_EQ(s().box_value_1, -2.0);
  EXPECT_DOUBLE_EQ(s().box_value_2, 5.0);
  EXPECT_EQ(s().extra_ai[0], 0);
  f.recv.pdo6016.extra_ai_vol_switch = true;
  // Once this switch is set, the same two words arrive in extra_ai unconverted, so 0xFF38 stays a
  // raw unsigned number. The board flag simply follows extra_io in both directions.
  f.recv.pdo6016.extra_io = false;
  receive(f);
  EXPECT_EQ(s().extra_ai[0], 0xFF38);
  EXPECT_EQ(s().extra_ai[1], 500);
  EXPECT_DOUBLE_EQ(s().box_value_1, -2.0);
  EXPECT_FALSE(s().comboard_flag);
}

TEST_F(BoardLink, ArmPowerEdgesDriveThePowerBookkeeping) {
  struct Case {
    const char* name;
    // before is the power state already in the record, reported is what the board now says, and
    // wanted is what the controller asked for.
    bool before, reported, wanted;
    EstopReason reason_after;
    bool initialised_after;
    bool wanted_after;
  };
  // An edge is a difference between before and reported, and wanted decides what it means. Power
  // arriving as wanted clears the estop reason. Lost power clears both the initialised flag and
  // the wanted power, so send() will not ask for it again, but it leaves a reason that is already
  // set.
  const Case cases[] = {
      {"on as wanted clears the estop reason", false, true, true, EstopReason::None, true, true},
      {"off as wanted finishes the power-off", true, false, false, EstopReason::Manual, false, false},
      {"lost power stops the arm", true, false, true, EstopReason::Manual, false, false},
      {"unwanted power is only logged", false, true, false, EstopReason::Manual, true, false},
      {"no edge changes nothing", true, true, false, EstopReason::Manual, true, false},
  };
  for (const auto& c : cases) {
    // All rows share one record, so every field the checks look at is set again here.
    s().arm_power = c.before;
    s().arm_power_wanted = c.wanted;
    s().estop_reason = EstopReason::Manual;
    s().arm_initialised = true;
    // The 7 is a marker unlike the clock of 2500: it survives only if no edge was seen.
    s().arm_power_changed_at = 7;
    s().clock_ms = 2500;
    auto f = input();
    f.recv.pdo6016.arm_power = c.reported;
    receive(f);
    EXPECT_EQ(s().arm_power, c.reported) << c.name;
    EXPECT_EQ(s().arm_power_changed_at, c.before != c.reported ? 2500u : 7u) << c.name;
    EXPECT_EQ(s().estop_reason, c.reason_after) << c.name;
    EXPECT_EQ(s().arm_initialised, c.initialised_after) << c.name;
    EXPECT_EQ(s().arm_power_wanted, c.wanted_after) << c.name;
  }
}

// An input image carrying the board information over its first slots, read back through the image decoding.
std::expected<pdo::FrameData, net::bits::Error> board_answer(std::string_view version, std::string_view sn,
                                                            std::uint8_t partition,
                                                            FunctionCode standing = FunctionCode::ReadCom) {
  pdo::FrameData f;
  // The request is placed in the output half, where receive() checks that it still stands.
  f.send.pdo7029.function_code = standing;
  std::array<std::uint8_t, pdo::kFrameBytes> bytes{};
  EXPECT_TRUE(f.write(bytes));
  // The texts are laid over an encoded image, so the area is cleared first and unused bytes read
  // as zero. The version has 20 bytes before the serial number begins at 120, and that has 16
  // before the partition at 136; longer texts would run into each other.
  std::fill(bytes.begin() + 100, bytes.begin() + 184, 0);
  std::copy(version.begin(), version.end(), bytes.begin() + 100);
  std::copy(sn.begin(), sn.end(), bytes.begin() + 120);
  bytes[136] = partition;
  // Decoding the bytes again sends the texts through the same slot fields as a real image, which
  // can change characters or fail altogether.
  return pdo::FrameData::read(bytes);
}

TEST_F(BoardLink, TheBoardInformationIsReadFromItsAnswer) {
  // The send() that follows also records the time of the request, without which the answer would
  // be ignored.
  ctx_->state = st::ReadComboard{};
  EXPECT_EQ(send().pdo7029.function_code, FunctionCode::ReadCom);
  // The leading blank checks that the version is trimmed.
  auto f = board_answer(" V2.1.0", "RB2020A1B2C3", 0x07);
  ASSERT_TRUE(f);
  receive(*f);
  EXPECT_EQ(s().comboard_firmware.version.view(), "V2.1.0");
  EXPECT_EQ(s().comboard_firmware.sn.view(), "RB2020A1B2C3");
  EXPECT_EQ(s().comboard_firmware.partition, 3u);  // 7 is limited to 3
  // Once the information is in, the link goes straight to Running, with no joint query chosen yet.
  ASSERT_TRUE(std::holds_alternative<st::Running>(ctx_->state));
  EXPECT_EQ(std::get<st::Running>(ctx_->state).joints, can::RealQueryCmd::Empty);
}

TEST_F(BoardLink, BoardInformationComesOnlyWhileTheRequestStands) {
  auto f = board_answer("V1", "SN1", 1, FunctionCode::Empty);
  ASSERT_TRUE(f);
  ctx_->state = st::ReadComboard{};
  // Any time other than 0 counts as asked. Each of the three images fails just one condition: the
  // standing request, the earlier asking, or the ReadComboard state.
  link_.read_com_sent_at = 5;
  receive(*f);  // the request is not in the image's output half
  EXPECT_TRUE(std::holds_alternative<st::ReadComboard>(ctx_->state));
  EXPECT_TRUE(s().comboard_firmware.version.empty());
  auto g = board_answer("V1", "SN1", 1);
  link_.read_com_sent_at = 0;
  receive(*g);  // not asked yet
  EXPECT_TRUE(s().comboard_firmware.version.empty());
  ctx_->state = st::Running{};
  link_.read_com_sent_at = 5;
  receive(*g);  // not in ReadComboard
  EXPECT_TRUE(s().comboard_firmware.version.empty());
}

TEST_F(BoardLink, BoardTextsPassTheSlotDecodingFirst) {
  // A query number without a name comes back as 255: two characters of the text change.
  ctx_->state = st::ReadComboard{};
  (void)send();
  auto f = board_answer("V9.9", "X", 2);
  ASSERT_TRUE(f);
  receive(*f);
  // The third byte comes back as invalid UTF-8 and turns into the replacement character EF BF BD.
  // The fourth, '9' (0x39), comes back as 0x3F, which is '?'.
  EXPECT_EQ(s().comboard_firmware.version.view(), "V9\xEF\xBF\xBD?");
  EXPECT_EQ(s().comboard_firmware.partition, 2u);
  // Characters that put an undefined control kind into a slot identifier make the image undecodable.
  auto bad = board_answer("V1", "SN12345678", 0);
  // The failure is already reported by the decoding, so there is no frame to hand to receive().
  // The error names the type and the number that did not match.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), net::bits::Error::unmatched("RealCtrlCmd", 5));
}

TEST(BoardText, DecodesLossilyAndTrimsUnprintableEnds) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // A broken sequence gives one replacement for the longest part that could still have begun a
  // character. E2 82 before 'b' is such a part and gives one. After ED only 80 to 9F may follow,
  // so ED A0 80 gives three, and C0 can start nothing, so C0 80 gives two. Replacements at either
  // end are trimmed along with blanks and zero bytes.
  const Case cases[] = {
      {{'1', '.', '2', 0, 0, 0}, "1.2"},
      {{' ', ' ', 'a', ' ', 'b', ' ', '\t'}, "a b"},
      {{0xFF, 'x', 0xC3, 0xA9, 'y', 0xE2, 0x82}, "x\xC3\xA9y"},          // both ends unprintable, é kept inside
      {{'a', 0xE2, 0x82, 'b'}, "a\xEF\xBF\xBD" "b"},                    // a cut sequence is one replacement
      {{'a', 0xF0, 0x9F, 0x98, 0x80, 'b'}, "a\xF0\x9F\x98\x80" "b"},    // a 4-byte character is kept
      {{'a', 0xED, 0xA0, 0x80, 'b'}, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // surrogates: one each
      {{'a', 0xC0, 0x80, 'b'}, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},        // overlong form
      {{0, 0, 0}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec::board_text(c.bytes).view(), c.text);
}

TEST_F(BoardLink, SteadyWindowsNeitherAllocateNorFree) {
  // These hooks only count, since a recording vector would allocate inside the measured loop.
  struct CountingHooks final : exec::BoardHooks {
    void can_error(can::CanError) noexcept override { ++errors; }
    void update_button(std::uint32_t, std::uint32_t, bool, std::uint64_t) noexcept override { ++samples; }
    int errors = 0, samples = 0;
  } hooks;
  ctx_->state = st::Running{};
  controller_test::make_ready(s());
  s().power_on_at = 0;
  (void)send();
  // The scopes open after the setup and a first send(), so only the steady cycles are measured.
  test_support::NoAllocScope guard;
  test_support::NoWaitScope waits;
  for (int i = 0; i < 100; ++i) {
    s().clock_ms += 10;
    (void)send();
    // The image must be made after send(), because it echoes the number just sent; an echo out of
    // step would be logged.
    auto f = input();
    f.recv.pdo6016.arm_power = true;
    // The four input bits run through all sixteen patterns, so changing inputs are part of what is
    // measured.
    f.recv.pdo6016.d_mb_in = static_cast<std::uint8_t>(i & 0xF);
    link_.receive(*ctx_, f, hooks);
  }
  EXPECT_TRUE(guard.clean()) << guard.allocations() << " " << guard.frees();
  EXPECT_EQ(waits.waits(), 0u);
  // Sixteen samples per cycle are the box inputs alone, so this configuration has no extra inputs
  // to add.
  EXPECT_EQ(hooks.samples, 100 * 16);
}

}  // namespace
}  // namespace file_board_link_test
