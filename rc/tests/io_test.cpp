// IO: readers over the newest snapshot (absent values, zero-filled and short runs, the count cap), writers
// refused for devices and pins the robot does not serve, runs, and the stored digital IO directions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik/cmp.pb.h"
#include "rc/cmd/peripherals.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"

namespace file_io_test {
namespace {

using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;
namespace io = orvik::io;

/// ROBOT: 16 digital inputs (pin i set when odd), 8 outputs, 2 analog in/out, 8 directions; FLANGE: 2 inputs and
/// 2 outputs; EXTRA: 4 analog outputs; ROBOT_BTN: 3 buttons; SHOULDER none.
controller::status::Status io_status() {
  // The length of each run is the pin count that readers and writers go by, so a changed length
  // here moves the limits the tests below expect.
  controller::status::Status s;
  s.clock_ms = 42;
  for (int i = 0; i < 16; ++i) s.robot_di.push_back(i % 2 == 1);
  s.robot_do.assign(8, false);
  // One output differs from the rest, so reading true at pin 3 cannot come from a default.
  s.robot_do[3] = true;
  // Analog values are stored as unsigned 16-bit numbers: -250 is held as 65286, and the readers
  // must turn it back.
  s.robot_ai = {100, static_cast<std::uint16_t>(-250)};
  s.robot_ao = {300, 400};
  s.robot_ai_mode = {0, 0};
  s.robot_ao_mode = {0, 0};
  // 0 is an input and 1 an output, which makes pins 1, 3, 6 and 7 outputs.
  s.robot_dio_dir = {0, 1, 0, 1, 0, 0, 1, 1};
  s.flange_di = {true, false};
  s.flange_do = {false, false};
  s.extra_ao = {1, 2, 3, 4};
  s.extra_ao_mode = {0, 0, 0, 0};
  s.robot_btn = {true, true, true};
  return s;
}

// Merged from the front ends' own copies of the rule (each case of both kept).
TEST(Io, ComparisonsOfTheWaitsByKind) {
  using orvik::cmp::EQ, orvik::cmp::NEQ, orvik::cmp::LT, orvik::cmp::LTE, orvik::cmp::GT, orvik::cmp::GTE;
  // Digital inputs only compare for equality: LT and GT end on any difference, LTE and GTE only on equality.
  const struct {
    orvik::cmp::Relation r;
    bool equal_holds, differ_holds;
  } digital[] = {{EQ, true, false}, {NEQ, false, true}, {LT, false, true},
                 {LTE, true, false}, {GT, false, true}, {GTE, true, false}};
  // Both equal pairs and both unequal pairs are tried. For LT the pair (true, false) holds as
  // well, where an ordering of the two values would say no.
  for (const auto& c : digital) {
    EXPECT_EQ(velmar::cmd::digital_holds(c.r, true, true), c.equal_holds) << c.r;
    EXPECT_EQ(velmar::cmd::digital_holds(c.r, false, false), c.equal_holds) << c.r;
    EXPECT_EQ(velmar::cmd::digital_holds(c.r, false, true), c.differ_holds) << c.r;
    EXPECT_EQ(velmar::cmd::digital_holds(c.r, true, false), c.differ_holds) << c.r;
  }
  const struct {
    orvik::cmp::Relation r;
    // The expected answer when the left value is less than, equal to or greater than the right
    // one.
    bool below, equal, above;
  } ordered[] = {{EQ, false, true, false}, {NEQ, true, false, true}, {LT, true, false, false},
                 {LTE, true, true, false}, {GT, false, false, true}, {GTE, false, true, true}};
  for (const auto& c : ordered) {
    EXPECT_EQ(velmar::cmd::int_holds(c.r, -5, -4), c.below) << c.r;
    EXPECT_EQ(velmar::cmd::int_holds(c.r, 100, 100), c.equal) << c.r;
    EXPECT_EQ(velmar::cmd::int_holds(c.r, 101, 100), c.above) << c.r;
    EXPECT_EQ(velmar::cmd::float_holds(c.r, 9.5, 10.0), c.below) << c.r;
    EXPECT_EQ(velmar::cmd::float_holds(c.r, 10.0, 10.0), c.equal) << c.r;
    EXPECT_EQ(velmar::cmd::float_holds(c.r, 10.5, 10.0), c.above) << c.r;
    // No relation holds with NaN, NEQ included. The plain C++ operator != is true for NaN, so it
    // would end a wait on a value that is no number.
    EXPECT_FALSE(velmar::cmd::float_holds(c.r, std::nan(""), 10.0)) << c.r;
    EXPECT_FALSE(velmar::cmd::float_holds(c.r, 10.0, std::nan(""))) << c.r;
  }
}

TEST(Io, AnalogValuesBecomeHundredthsTruncatedAndSaturated) {
  const struct {
    // The input is multiplied by 100 and cut towards zero: 1.239 gives 123.9 and then 123, and
    // -0.019 gives -1 where rounding down would give -2. Out-of-range values stop at the ends of
    // the 16-bit range, and NaN becomes 0. These need handling before the cast, as C++ leaves the
    // conversion of a value that does not fit undefined.
    double v;
    std::int16_t raw;
  } cases[] = {{400, 32767},   {-400, -32768}, {1.239, 123},  {-0.019, -1}, {327.67, 32767}, {-327.68, -32768},
               {12.34, 1234},  {0.009, 0},     {-0.009, 0},   {std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), 32767}, {-std::numeric_limits<double>::infinity(), -32768},
               {-0.5, -50},    {3.999, 399},   {1e6, 32767},  {-1e6, -32768}};
  for (const auto& c : cases) EXPECT_EQ(velmar::cmd::analog_raw(c.v), c.raw) << c.v;
  for (const std::int16_t raw : {std::int16_t{-32768}, std::int16_t{-1}, std::int16_t{0}, std::int16_t{1234}}) {
    // Going to a value and back must return the same raw number: a product just short of a whole
    // number would lose one to the truncation.
    EXPECT_EQ(velmar::cmd::analog_raw(velmar::cmd::analog_value(raw)), raw);
  }
  EXPECT_EQ(velmar::cmd::analog_value(-250), -2.5);
}

TEST(Io, PinsOutside16BitsAreRefusedNotWrapped) {
  const struct {
    // Wide enough to hold the bad pins as given. Cut to 16 bits, 65536 and -65536 would become pin
    // 0, 65537 pin 1, and -1 pin 65535, so a write would reach a different pin.
    std::int64_t pin;
    const char* error;  // "" when accepted
  } cases[] = {{0, ""}, {65535, ""}, {65536, "error: set_do: pin 65536 is above 65535"},
               {65537, "error: set_do: pin 65537 is above 65535"},
               {4294967295, "error: set_do: pin 4294967295 is above 65535"},
               {-1, "error: set_do: pin -1 is below 0"}, {-65536, "error: set_do: pin -65536 is below 0"}};
  for (const auto& c : cases) {
    // The first argument just names the calling command in the error text; the check needs no
    // robot.
    const auto p = Robot::io_pin("set_do", c.pin);
    if (*c.error == '\0') {
      ASSERT_TRUE(p) << c.pin;
      EXPECT_EQ(*p, c.pin);
    } else {
      ASSERT_FALSE(p) << c.pin;
      EXPECT_EQ(p.error().display(), c.error);
    }
  }
}

TEST(Io, SinglePinReaders) {
  FakeRobot f;
  f.publish(io_status());
  const Robot robot{*f.rc};
  EXPECT_EQ(robot.get_di(io::ROBOT, 15), true);
  EXPECT_EQ(robot.get_di(io::ROBOT, 16), std::nullopt);  // the pin count itself
  EXPECT_EQ(robot.get_di(io::ROBOT_BTN, 2), true);
  // A device without such pins answers like a pin past the end: with no value, not with false or
  // 0.
  EXPECT_EQ(robot.get_di(io::SHOULDER, 0), std::nullopt);
  EXPECT_EQ(robot.get_do(io::ROBOT, 3), true);
  EXPECT_EQ(robot.get_do(io::ROBOT_BTN, 0), std::nullopt);  // buttons have no outputs
  EXPECT_EQ(robot.get_ai(io::ROBOT, 1), -250);                // raw values are signed
  EXPECT_EQ(robot.get_ao(io::FLANGE, 0), std::nullopt);
  EXPECT_EQ(robot.get_ao(io::EXTRA, 3), 4);
  EXPECT_EQ(robot.get_dio_mode(io::ROBOT, 1), io::OUTPUT);
  EXPECT_EQ(robot.get_dio_mode(io::EXTRA, 0), std::nullopt);
  // The readers answer from the published snapshot and send the controller nothing.
  EXPECT_TRUE(f.controller.texts().empty());
}

TEST(Io, RunReadersPastTheEnd) {
  FakeRobot f;
  f.publish(io_status());
  const Robot robot{*f.rc};
  using Bools = std::vector<bool>;
  // Pins 14 and 15 exist and read false and true; 16 and 17 do not and are filled with false. The
  // result has the length asked for, so a caller cannot tell a filled entry from a real one.
  EXPECT_EQ(robot.get_dis(io::ROBOT, 14, 4).value(), (Bools{false, true, false, false}));
  EXPECT_EQ(robot.get_dis(io::ROBOT, 40, 2).value(), (Bools{false, false}));
  EXPECT_EQ(robot.get_dos(io::SHOULDER, 0, 3).value(), (Bools{false, false, false}));
  EXPECT_EQ(robot.get_dos(io::ROBOT, 0, 0).value(), Bools{});
  EXPECT_EQ(robot.get_ais(io::ROBOT, 0, 3).value(), (std::vector<std::int16_t>{100, -250, 0}));
  EXPECT_EQ(robot.get_aos(io::FLANGE, 0, 2).value(), (std::vector<std::int16_t>{0, 0}));
  // The second pin of this run would be 65536. If the pin number wrapped to 0, the answer would
  // end in 1, the value of the first EXTRA output.
  EXPECT_EQ(robot.get_aos(io::EXTRA, 65535, 2).value(), (std::vector<std::int16_t>{0, 0}));

  using Modes = std::vector<io::DigitalMode>;
  // Asks for pins 6 to 9 and gets two entries. A filled-in 0 would read as INPUT, a direction
  // these pins do not have.
  EXPECT_EQ(robot.get_dios_mode(io::ROBOT, 6, 4).value(), (Modes{io::OUTPUT, io::OUTPUT}));  // not filled up
  EXPECT_EQ(robot.get_dios_mode(io::ROBOT, 8, 4).value(), Modes{});
  EXPECT_EQ(robot.get_dios_mode(io::EXTRA, 0, 4).value(), Modes{});

  // Client-sized lists are capped.
  EXPECT_EQ(robot.get_dis(io::ROBOT, 0, velmar::cmd::kMaxIoCount).value().size(), velmar::cmd::kMaxIoCount);
  // A count above the cap is an error in each of the run readers, not a shortened list, and the
  // message has to mention the count.
  for (const auto& r : {robot.get_dis(io::ROBOT, 0, 65537).error(), robot.get_dos(io::ROBOT, 0, 4000000000u).error(),
                        robot.get_ais(io::ROBOT, 0, 65537).error(), robot.get_aos(io::ROBOT, 0, 65537).error(),
                        robot.get_dios_mode(io::ROBOT, 0, 65537).error()}) {
    EXPECT_EQ(r.kind(), velmar::Error::Kind::Custom);
    EXPECT_NE(r.display().find("count"), std::string::npos) << r.display();
  }
}

TEST(Io, WritersSendOneCommandEach) {
  FakeRobot f;
  f.publish(io_status());
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_do(io::FLANGE, 1, true)));
  ASSERT_TRUE(run(robot.set_ao(io::ROBOT, 1, -5)));
  ASSERT_TRUE(run(robot.set_ai_mode(io::ROBOT, 0, 1)));
  ASSERT_TRUE(run(robot.set_ao_mode(io::EXTRA, 3, 1)));
  // Devices are printed as numbers: ROBOT is 0, FLANGE 1 and EXTRA 2. The -5 travels as its
  // unsigned 16-bit form, 65536 - 5 = 65531.
  EXPECT_EQ(f.controller.texts_without_sleeps(),
            (Strings{"IoCmd(SetDo { device: 1, pin: 1, val: true })",
                     "IoCmd(SetAo { device: 0, pin: 1, val: Fixed(65531) })",
                     "IoCmd(SetAiMode { device: 0, pin: 0, mode: 1 })",
                     "IoCmd(SetAoMode { device: 2, pin: 3, mode: 1 })"}));
}

TEST(Io, WritesTheRobotDoesNotServeAreRefused) {
  FakeRobot f;
  f.publish(io_status());
  const Robot robot{*f.rc};
  struct Case {
    const char* what;
    velmar::Result<void> r;
  };
  // The calls run while the array is filled, in the order of the rows, and are checked afterwards.
  // ROBOT has 8 digital outputs, so pin 8 is the first one missing, and a run of three from pin 6
  // reaches it.
  const Case cases[] = {
      {"button device", run(robot.set_do(io::ROBOT_BTN, 0, true))},
      {"pin at the count", run(robot.set_do(io::ROBOT, 8, true))},
      {"no analog outputs", run(robot.set_ao(io::FLANGE, 0, 1))},
      {"no analog inputs", run(robot.set_ai_mode(io::EXTRA, 0, 1))},
      {"analog mode pin", run(robot.set_ao_mode(io::ROBOT, 2, 0))},
      {"not a device", run(robot.set_do(static_cast<io::IoDevice>(5), 0, true))},
      {"run past the count", run(robot.set_dos(io::ROBOT, 6, {true, true, true}))},
      {"run past pin 65535", run(robot.set_aos(io::EXTRA, 65535, {1, 2}))},
      {"directions off ROBOT", run(robot.set_dio_mode(io::FLANGE, 0, 1))},
      {"direction pin", run(robot.set_dio_mode(io::ROBOT, 8, 1))},
      {"direction mode", run(robot.set_dio_mode(io::ROBOT, 0, 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.r);
    // Custom marks a refusal by the handle's own checks; one that came from the controller would
    // be of kind Cmd.
    EXPECT_EQ(c.r.error().kind(), velmar::Error::Kind::Custom);
  }
  EXPECT_EQ(run(robot.set_do(io::ROBOT_BTN, 0, true)).error().display(),
            "error: set_do: device RobotBtn has no digital outputs");
  // The message names the first missing pin, 8, and not the pin 6 where the run starts.
  EXPECT_EQ(run(robot.set_dos(io::ROBOT, 6, {true, true, true})).error().display(),
            "error: set_dos: pin 8 is beyond the 8 digital outputs of device Robot");
  // The runs are checked as a whole before the first write: pins 6 and 7 exist, yet they were not
  // sent either.
  EXPECT_TRUE(f.controller.texts().empty());  // nothing reached the controller
}

TEST(Io, RunsStopAtTheFirstFailure) {
  FakeRobot f;
  f.publish(io_status());
  const Robot robot{*f.rc};
  // An empty run succeeds without sending a command.
  ASSERT_TRUE(run(robot.set_dos(io::ROBOT, 0, {})));  // nothing to send
  EXPECT_TRUE(f.controller.texts().empty());

  int seen = 0;
  f.controller.set_handler([&](Command& c) {
    // Group 6 holds the IO commands. The counter goes up for those alone, because the left side of
    // the condition ends the test early for other groups. The first write passes to the fake, the
    // second is answered here, and a third would pass again.
    if (c.cmd().index() != 6 || ++seen != 2) return false;
    c.set_state(CmdState::ignored());
    return true;
  });
  const auto r = run(robot.set_dos(io::ROBOT, 5, {true, false, true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().cmd_state(), CmdState::ignored());
  // Pins 5 and 6 were sent and 7 was not. The write to pin 5 had already succeeded and is not
  // undone, so a failed run can leave part of its outputs changed.
  EXPECT_EQ(f.controller.texts_without_sleeps(), (Strings{"IoCmd(SetDo { device: 0, pin: 5, val: true })",
                                                          "IoCmd(SetDo { device: 0, pin: 6, val: false })"}));
  // Removes the handler, so that the next run is answered by the fake, and then the recorded
  // commands, so that the texts below are of that run alone.
  f.controller.set_handler(nullptr);
  f.controller.clear();
  ASSERT_TRUE(run(robot.set_aos(io::EXTRA, 2, {-1, 7})));
  // The pins count up from the start of the run, and -1 is sent as 65535.
  EXPECT_EQ(f.controller.texts_without_sleeps(), (Strings{"IoCmd(SetAo { device: 2, pin: 2, val: Fixed(65535) })",
                                                          "IoCmd(SetAo { device: 2, pin: 3, val: Fixed(7) })"}));
}

TEST(Io, DirectionsAreStoredWithThePinReplaced) {
  FakeRobot f;
  f.publish(io_status());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  // Starts without a record, so that the checks below show whether this test's calls wrote one.
  db->remove("io/mode_0");

  // The snapshot already has pin 1 as an output, so the call succeeds without storing or sending.
  ASSERT_TRUE(run(robot.set_dio_mode(io::ROBOT, 1, io::OUTPUT)));  // already so: nothing at all
  EXPECT_TRUE(f.controller.texts().empty());
  EXPECT_FALSE(db->get_io_mode(0));

  ASSERT_TRUE(run(robot.set_dio_mode(io::ROBOT, 3, io::INPUT)));
  using Modes = std::vector<io::DigitalMode>;
  // The record holds the directions of all 8 pins: those of the snapshot, with pin 3 changed from
  // output to input. Storing the one pin alone would lose the others.
  EXPECT_EQ(db->get_io_mode(0), (Modes{io::INPUT, io::OUTPUT, io::INPUT, io::INPUT, io::INPUT, io::INPUT,
                                       io::OUTPUT, io::OUTPUT}));
  // While the whole list is stored, the command carries just the changed pin.
  EXPECT_EQ(f.controller.texts_without_sleeps(), (Strings{"IoCmd(SetDioMode { device: 0, pin: 3, mode: 0 })"}));

  // Stored before it is sent: a refused command leaves the record.
  db->remove("io/mode_0");
  f.controller.set_handler([](Command& c) {
    if (c.cmd().index() != 6) return false;
    c.set_state(CmdState::faild(CmdError::Kind::PowerOff));
    return true;
  });
  // Pin 0 is an input in the snapshot, so this is a real change and does not take the short way
  // out.
  const auto r = run(robot.set_dio_mode(io::ROBOT, 0, io::OUTPUT));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cmd error: Faild(PowerOff)");
  ASSERT_TRUE(db->get_io_mode(0));
  // The new direction stays in the record although the controller refused it, so the record can
  // differ from what the robot reports.
  EXPECT_EQ(db->get_io_mode(0)->at(0), io::OUTPUT);
}

}  // namespace
}  // namespace file_io_test
