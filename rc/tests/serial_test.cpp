// Serial ports over a pseudo-terminal pair: the handle's end is the terminal (a character device under /dev),
// the test plays the device on the master side.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <future>

#include "orvik/serial.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/serial.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/pty.hpp"
#include "test_support/temp_root.hpp"

namespace file_serial_test {
namespace {

using rc_test::FakeRobot;
using velmar::cmd::Robot;
using Bytes = std::vector<std::uint8_t>;

/// Pooled ports keep the executor that opened them: every serial call runs on this one.
boost::asio::io_context& serial_io() {
  static rc_test::Runtime* runtime = new rc_test::Runtime();  // outlives the pooled ports
  return runtime->io;
}

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> a, std::promise<T>& p) {
  p.set_value(co_await std::move(a));
}

/// Starts `a` on the serial runtime; the future gives its result.
template <class T>
std::future<T> start(boost::asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  auto hold = [](boost::asio::awaitable<T> inner,
                 std::shared_ptr<std::promise<T>> keep) -> boost::asio::awaitable<void> {
    co_await deliver(std::move(inner), *keep);
  };
  boost::asio::co_spawn(serial_io(), hold(std::move(a), p), boost::asio::detached);
  return f;
}

template <class T>
T on_serial(boost::asio::awaitable<T> a) {
  return start(std::move(a)).get();
}

using test_support::Pty;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(Serial, RoundTripOverAPseudoTerminal) {
  FakeRobot f;
  const Robot robot{*f.rc};
  test_support::TempRootWithDev dev;  // the pseudo-terminal lives under the real /dev
  Pty pty;
  const auto file = test_support::temp_path("rc_serial.log");
  test_support::LogCapture log(file);

  auto first = on_serial(robot.get_serial(pty.name()));
  ASSERT_TRUE(first) << first.error().display();
  auto again = on_serial(robot.get_serial(pty.name()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(first->same_port(*again));
  EXPECT_EQ(first->timeout(), 800u);

  // A read takes at most what was asked for and leaves the rest.
  pty.send("0123456789abcdefghijklmno");
  auto ten = on_serial(robot.read_serial(pty.name(), 10));
  ASSERT_TRUE(ten) << ten.error().display();
  EXPECT_LE(ten->size(), 10u);
  std::string got = text(*ten);
  while (got.size() < 25) {
    auto more = on_serial(robot.read_serial(pty.name(), 0));  // 0: up to 64
    ASSERT_TRUE(more) << more.error().display();
    got += text(*more);
  }
  EXPECT_EQ(got, "0123456789abcdefghijklmno");

  ASSERT_TRUE(on_serial(robot.write_serial(pty.name(), Bytes{'p', 'i', 'n', 'g', 0, 0xFF})));
  EXPECT_EQ(pty.receive(6), std::string("ping\0\xFF", 6));
  ASSERT_TRUE(on_serial(robot.write_serial(pty.name(), {})));  // nothing to write

  // Nothing arriving: the default limit runs out.
  const auto quiet = on_serial(robot.read_serial(pty.name(), 4));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().debug(), "Io(Kind(TimedOut))");
  EXPECT_TRUE(velmar::tool::serial::pool().contains(pty.name()));  // a time-out keeps the port

  // Without a limit the read waits for the bytes, however late.
  ASSERT_TRUE(on_serial(robot.set_serial_timeout(pty.name(), 0)));
  auto waiting = start(robot.read_serial(pty.name(), 4));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
  pty.send("late");
  const auto late = waiting.get();
  ASSERT_TRUE(late) << late.error().display();
  EXPECT_EQ(text(*late), "late");
  ASSERT_TRUE(on_serial(robot.set_serial_timeout(pty.name(), 800)));

  // Line settings; a parity number out of range is none; a speed the line does not know is refused.
  ASSERT_TRUE(on_serial(robot.set_serial_baud_rate(pty.name(), 9600)));
  ASSERT_TRUE(on_serial(robot.set_serial_parity(pty.name(), static_cast<orvik::serial::Parity>(7))));
  ASSERT_TRUE(on_serial(robot.set_serial_parity(pty.name(), orvik::serial::Even)));
  const auto odd_speed = on_serial(robot.set_serial_baud_rate(pty.name(), 12345));
  ASSERT_FALSE(odd_speed);
  EXPECT_EQ(odd_speed.error().io_error()->kind, controller::cmd::state::IoKind::InvalidInput);
  EXPECT_TRUE(velmar::tool::serial::pool().contains(pty.name()));

  // Client-sized reads are capped.
  const auto huge = on_serial(robot.read_serial(pty.name(), 65537));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), velmar::Error::Kind::Custom);

  // Opened once, logged once.
  ASSERT_TRUE(log.wait_for("INFO velmar::tool::serial - open serial \"" + pty.name() + "\"\n"));
  const std::string captured = log.text();
  EXPECT_EQ(captured.find("open serial"), captured.rfind("open serial"));
  std::filesystem::remove(file);
}

TEST(Serial, OnlyCharacterDevicesUnderDev) {
  FakeRobot f;
  const Robot robot{*f.rc};
  test_support::TempRootWithDev dev;  // the pseudo-terminal lives under the real /dev
  for (const std::string name : {"/etc/passwd", "/dev/../etc/passwd", "/dev/pts", "/dev/no-such-port", "relative"}) {
    SCOPED_TRACE(name);
    const auto r = on_serial(robot.get_serial(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), velmar::Error::Kind::Io);
    EXPECT_FALSE(velmar::tool::serial::pool().contains(name));
  }
  // A character device that is no terminal cannot be made exclusive.
  EXPECT_FALSE(on_serial(robot.get_serial("/dev/null")));
  EXPECT_FALSE(velmar::tool::serial::pool().contains("/dev/null"));
}

TEST(Serial, ABrokenPortLeavesThePool) {
  FakeRobot f;
  const Robot robot{*f.rc};
  test_support::TempRootWithDev dev;  // the pseudo-terminal lives under the real /dev
  Pty pty;
  const std::string name = pty.name();
  ASSERT_TRUE(on_serial(robot.get_serial(name)));
  pty.close();  // the adapter is unplugged
  const auto r = on_serial(robot.write_serial(name, Bytes{1, 2, 3}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().io_error()->kind, controller::cmd::state::IoKind::TimedOut);
  EXPECT_FALSE(velmar::tool::serial::pool().contains(name));
}

// A port dropped after an error (as a failed read or write drops it) opens again with the line and time limit
// its clients had set, not with the opening defaults; a device never set up still opens with those.
TEST(Serial, AReopenedPortKeepsItsSettings) {
  FakeRobot f;
  const Robot robot{*f.rc};
  test_support::TempRootWithDev dev;  // the pseudo-terminal lives under the real /dev
  Pty pty;
  const std::string name = pty.name();
  const auto file = test_support::temp_path("rc_serial_reopen.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(on_serial(robot.set_serial_baud_rate(name, 9600)));
  ASSERT_TRUE(on_serial(robot.set_serial_parity(name, orvik::serial::Even)));
  ASSERT_TRUE(on_serial(robot.set_serial_timeout(name, 250)));
  {
    const auto port = on_serial(robot.get_serial(name));
    ASSERT_TRUE(port);
    velmar::tool::serial::pool().remove(name, *port);
  }
  ASSERT_FALSE(velmar::tool::serial::pool().contains(name));

  const auto again = on_serial(robot.get_serial(name));
  ASSERT_TRUE(again) << again.error().display();
  termios tio{};
  ASSERT_EQ(::tcgetattr(again->native_handle(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(again->timeout(), 250u);
  EXPECT_EQ(again->settings().baud_rate, 9600u);
  EXPECT_EQ(again->settings().timeout, 250u);
  // A pseudo-terminal refuses a parity once reopened (it keeps none): the port still opens, the parity in force
  // is the opening one and the refusal is logged.
  if (again->settings().parity != orvik::serial::Even) {
    EXPECT_EQ(again->settings().parity, orvik::serial::None);
    EXPECT_TRUE(log.wait_for("WARN velmar::tool::serial - serial \"" + name + "\": parity not restored: "));
  }

  Pty fresh;
  const auto other = on_serial(robot.get_serial(fresh.name()));
  ASSERT_TRUE(other);
  ASSERT_EQ(::tcgetattr(other->native_handle(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & PARENB, 0u);
  EXPECT_EQ(other->timeout(), 800u);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace file_serial_test
