// The serial area over a pseudo-terminal pair: bytes written with their low 8 bits, reads of at most `len`
// bytes, the time limit, line settings, and lengths and paths that are refused without opening or allocating.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "area_helpers.hpp"
#include "orvik/serial.pb.h"
#include "test_support/pty.hpp"
#include "test_support/temp_root.hpp"

namespace file_serial_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;

using test_support::Pty;

std::string dev(const Pty& p, const std::string& rest) {
  return args(R"({"device":")" + p.name() + "\"" + (rest.empty() ? "" : "," + rest) + "}");
}

std::string bytes_of(const std::string& json) {
  const auto r = parse<orvik::serial::ReadSerialResponse>(json);
  std::string out;
  for (const auto b : r.data()) out.push_back(static_cast<char>(b));
  return out;
}

TEST(SerialArea, BytesBothWaysOverAPseudoTerminal) {
  (void)robot();
  test_support::TempRootWithDev root;  // the pseudo-terminal lives under the real /dev
  Pty pty;
  EXPECT_EQ(ok("write_serial", dev(pty, R"("data":[65,256,322])")), "{}");
  EXPECT_EQ(pty.receive(3), std::string("A\0B", 3));
  EXPECT_EQ(ok("write_serial", dev(pty, "")), "{}");

  pty.send("0123456789");
  std::string first;
  ASSERT_TRUE(eventually([&] { return !(first = bytes_of(ok("read_serial", dev(pty, R"("len":5)")))).empty(); }));
  EXPECT_LE(first.size(), 5u);
  std::string all = first;
  while (all.size() < 10) all += bytes_of(ok("read_serial", dev(pty, "")));  // len 0: up to 64
  EXPECT_EQ(all, "0123456789");

  EXPECT_EQ(ok("set_serial_baud_rate", dev(pty, R"("baud_rate":9600)")), "{}");
  EXPECT_EQ(ok("set_serial_parity", dev(pty, R"("parity":"Even")")), "{}");

  // A silent port: the default limit of 800 ms runs out.
  const auto start = std::chrono::steady_clock::now();
  const auto quiet = error_of("read_serial", dev(pty, R"("len":4)"));
  EXPECT_EQ(quiet.message, "io error: Kind(TimedOut)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  // Without a limit the read waits for the bytes.
  EXPECT_EQ(ok("set_serial_timeout", dev(pty, R"("timeout":0)")), "{}");
  auto waiting = start_call("read_serial", dev(pty, R"("len":4)"));
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  pty.send("late");
  ASSERT_EQ(waiting.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(bytes_of(*waiting.get()), "late");
}

TEST(SerialArea, RefusalsOpenAndAllocateNothing) {
  (void)robot();
  test_support::TempRootWithDev root;
  Pty pty;
  for (const char* len : {R"("len":65537)", R"("len":4294967295)"}) {
    const auto e = error_of("read_serial", dev(pty, len));
    EXPECT_EQ(e.code, -32001) << len;
    EXPECT_NE(e.message.find("is above 65536"), std::string::npos) << e.message;
  }
  const auto baud = error_of("set_serial_baud_rate", dev(pty, R"("baud_rate":12345)"));
  EXPECT_EQ(baud.message.rfind("io error: ", 0), 0u) << baud.message;
  EXPECT_EQ(ok("write_serial", dev(pty, R"("data":[1])")), "{}");  // the port stays usable
  EXPECT_EQ(pty.receive(1), std::string("\x01"));

  for (const char* path : {"/dev/no-such-port", "/etc/passwd", "relative", ""}) {
    const auto e = error_of("set_serial_timeout", args(std::string(R"({"device":")") + path + R"(","timeout":5})"));
    EXPECT_EQ(e.code, -32001) << path;
    EXPECT_EQ(e.message.rfind("io error: ", 0), 0u) << path << ": " << e.message;
  }
  for (const char* bad : {R"({"device":1})", R"({"device":"/dev/null","len":-1})", R"({"device":"x","len":1.5})"}) {
    EXPECT_EQ(error_of("read_serial", args(bad)).code, -32602) << bad;
  }
  EXPECT_EQ(error_of("set_serial_parity", args(R"({"device":"x","parity":3})")).code, -32602);
  EXPECT_EQ(error_of("write_serial", args(R"({"device":"x","data":[-1]})")).code, -32602);
}

}  // namespace
}  // namespace file_serial_methods_test
