// The IO executor: outputs and IO modes written into the status record's IO lists.
#include <gtest/gtest.h>

#include "controller/executor/io.hpp"
#include "peripheral_fixture.hpp"

namespace file_io_test {
namespace {

using namespace controller_test;
namespace io = ::controller::cmd::io;

class IoTest : public PeripheralTest {
 protected:
  void SetUp() override {
    PeripheralTest::SetUp();
    auto& st = ctx_->st();
    // The box has 16 DI, 16 DO, 4 DIO, 2 AI and 2 AO; the flange 2 DO; give the extra board 4 of each.
    st.extra_do.resize(4);
    st.extra_ao.resize(4);
    st.extra_ai_mode.resize(4);
    st.extra_ao_mode.resize(4);
  }
  cmd::state::CmdState exec(cmd::IoCmd c) {
    auto rx = run(std::move(c), &executor::io::IoExecutor::exec);
    check_at(FakeClock::ms() + 31);
    return rx.cur_state();
  }
};

TEST_F(IoTest, ValuesLandInTheSelectedListAndSucceedAfterThirtyMs) {
  auto& st = ctx_->st();
  auto rx = run(cmd::IoCmd{io::SetDo{0, 15, true}}, &executor::io::IoExecutor::exec);
  EXPECT_TRUE(st.robot_do[15]);
  check_at(1030);
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  check_at(1031);
  EXPECT_EQ(rx.cur_state(), CmdState::success());

  EXPECT_EQ(exec(io::SetDo{1, 1, true}), CmdState::success());
  EXPECT_TRUE(st.flange_do[1]);
  EXPECT_EQ(exec(io::SetDo{2, 3, true}), CmdState::success());
  EXPECT_TRUE(st.extra_do[3]);
  EXPECT_EQ(exec(io::SetAo{0, 1, 4095}), CmdState::success());
  EXPECT_EQ(st.robot_ao[1], 4095);
  EXPECT_EQ(exec(io::SetAo{2, 0, 17}), CmdState::success());
  EXPECT_EQ(st.extra_ao[0], 17);
  EXPECT_EQ(exec(io::SetAiMode{0, 1, 1}), CmdState::success());
  EXPECT_EQ(st.robot_ai_mode[1], 1u);
  EXPECT_EQ(exec(io::SetAoMode{2, 2, 1}), CmdState::success());
  EXPECT_EQ(st.extra_ao_mode[2], 1u);
}

TEST_F(IoTest, DirectionOfADigitalPinClearsTheOtherSide) {
  auto& st = ctx_->st();
  st.robot_di[2] = true;
  st.robot_do[2] = true;
  EXPECT_EQ(exec(io::SetDioMode{0, 2, 1}), CmdState::success());  // Output: no input reading
  EXPECT_EQ(st.robot_dio_dir[2], 1u);
  EXPECT_FALSE(st.robot_di[2]);
  EXPECT_TRUE(st.robot_do[2]);
  EXPECT_EQ(exec(io::SetDioMode{0, 2, 0}), CmdState::success());  // Input: no output driven
  EXPECT_EQ(st.robot_dio_dir[2], 0u);
  EXPECT_FALSE(st.robot_do[2]);
}

// A command that would change nothing is refused rather than reported done.
TEST_F(IoTest, UnknownDevicesPinsAndModesAreRefused) {
  const status::Status before = ctx_->st();
  const cmd::IoCmd refused[] = {
      io::SetDo{0, 16, true},  // the box has 16 outputs
      io::SetDo{1, 2, true},   // the flange 2
      io::SetDo{3, 0, true},   // no such device
      io::SetDo{10, 0, true},  // a button device has no outputs
      io::SetAo{1, 0, 5},      // the flange has no analog outputs
      io::SetAo{0, 2, 5},
      io::SetAiMode{1, 0, 1},
      io::SetAiMode{0, 0, 2},  // neither voltage nor current
      io::SetAoMode{2, 4, 1},
      io::SetDioMode{2, 0, 1},  // directions exist on the box only
      io::SetDioMode{0, 4, 1},
      io::SetDioMode{0, 0, 7},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(exec(c), CmdState::faild(CmdError::Kind::InvalidData)) << cmd::cmd::text(cmd::cmd::Cmd{c});
  }
  EXPECT_EQ(ctx_->st().robot_do, before.robot_do);
  EXPECT_EQ(ctx_->st().robot_ao, before.robot_ao);
  EXPECT_EQ(ctx_->st().extra_ao_mode, before.extra_ao_mode);
  EXPECT_EQ(ctx_->st().robot_dio_dir, before.robot_dio_dir);
  EXPECT_EQ(ctx_->st().flange_do, before.flange_do);
  EXPECT_EQ(ctx_->st().robot_ai_mode, before.robot_ai_mode);
  EXPECT_EQ(monitor_.size(), 0u);
}

}  // namespace
}  // namespace file_io_test
