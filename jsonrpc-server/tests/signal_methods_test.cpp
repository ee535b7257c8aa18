// The signal area: keys modulo 256, runs that would pass signal 255 refused whole (lengths checked in full
// width), the wait for a value set after it began, and additions that never lose one another.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "area_helpers.hpp"
#include "orvik/signal.pb.h"

namespace file_signal_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;

std::int32_t value_of(const std::string& json) { return parse<orvik::signal::GetSignalResponse>(json).value(); }

TEST(SignalArea, KeysWrapAndRunsStayInsideTheTable) {
  (void)robot();
  // Keys are taken modulo 256: 257 = 256 + 1 and 513 = 2 * 256 + 1, so the write lands in cell 1
  // and both reads find the 7 there.
  EXPECT_EQ(ok("set_signal", args(R"({"key":257,"value":7})")), "{}");
  EXPECT_EQ(value_of(ok("get_signal", args(R"({"key":1})"))), 7);
  EXPECT_EQ(value_of(ok("get_signal", args(R"({"key":513})"))), 7);

  // The longest run that fits from here: six values from 250 fill cells 250 to 255. A seventh
  // would need cell 256, and runs are refused at that point, not wrapped to 0 as a single key is.
  EXPECT_EQ(ok("set_signals", args(R"({"key":250,"values":[1,2,3,4,5,6]})")), "{}");
  EXPECT_EQ(ok("get_signals", args(R"({"key":250,"len":6})")), R"({"values":[1,2,3,4,5,6]})");
  EXPECT_EQ(ok("get_signals", args(R"({"key":250,"len":0})")), R"({"values":[]})");

  struct Case {
    const char* method;
    const char* params;
  };
  // 255 + 4294967042 is 2^32 + 1, which in 32 bits would come out as 1 and pass a bounds check.
  for (const Case c : {Case{"get_signals", R"({"key":250,"len":7})"},
                       Case{"get_signals", R"({"key":0,"len":4294967295})"},  // no wrap to a short run
                       Case{"get_signals", R"({"key":255,"len":4294967042})"},
                       Case{"set_signals", R"({"key":255,"values":[9,9]})"}}) {
    const auto e = error_of(c.method, args(c.params));
    EXPECT_EQ(e.code, -32001) << c.params;
    EXPECT_EQ(e.message, "error: overflow") << c.params;
  }
  // The 6 comes from the run written at 250. The refused set_signals began at this cell, so a 9
  // here would mean its first value was written before the length was checked.
  EXPECT_EQ(value_of(ok("get_signal", args(R"({"key":255})"))), 6);  // unchanged

  EXPECT_EQ(error_of("wait_signal", args(R"({"key":1,"relation":1})")).code, -32602);
  // Refused while the parameters are read, hence -32602 and not the -32001 of a run that is too
  // long: -1 is not wrapped to 255, and 2147483648 is one more than an int32 holds.
  for (const char* bad : {R"({"key":-1,"value":1})", R"({"key":0,"value":2147483648})", R"({"key":"a"})"}) {
    EXPECT_EQ(error_of("set_signal", args(bad)).code, -32602) << bad;
  }
}

TEST(SignalArea, AdditionsWrapAndAreNeverLost) {
  (void)robot();
  ok("set_signal", args(R"({"key":20,"value":2147483647})"));
  EXPECT_EQ(value_of(ok("add_signal", args(R"({"key":20,"value":1})"))), -2147483648);

  ok("set_signal", args(R"({"key":21,"value":0})"));
  std::vector<std::future<jsonrpc_server::rpc::MethodResult>> adds;
  // All 200 calls are started before the first result is awaited, so they can overlap. Two
  // additions reading the same old value would leave the sum below 200.
  for (int i = 0; i < 200; ++i) adds.push_back(start_call("add_signal", args(R"({"key":21,"value":1})")));
  for (auto& f : adds) ASSERT_TRUE(f.get());
  EXPECT_EQ(value_of(ok("get_signal", args(R"({"key":21})"))), 200);
}

TEST(SignalArea, AWaitSeesOnlyValuesSetAfterItBegan) {
  (void)robot();
  ok("set_signal", args(R"({"key":5,"value":3})"));
  auto wait = start_call("wait_signal", args(R"({"key":5,"value":3})"));  // EQ
  // 261 = 256 + 5.
  auto other = start_call("wait_signal", args(R"({"key":261,"value":3})"));  // the same cell
  // The pause also lets both waits begin before the cell changes; a wait that began after the 3 is
  // set again below would never end.
  EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);  // the value it already holds does not count
  ok("set_signal", args(R"({"key":5,"value":4})"));
  EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
  ok("set_signal", args(R"({"key":5,"value":3})"));
  ASSERT_EQ(wait.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(*wait.get(), "{}");
  ASSERT_EQ(other.wait_for(1min), std::future_status::ready);

  // GT is strict: the run below puts 0 in cell 5 and 10 in cell 6, and 10 does not end the wait.
  // The addition then makes it 11, which does, so additions wake waiters just as sets do.
  auto gt = start_call("wait_signal", args(R"({"key":6,"value":10,"relation":"GT"})"));
  ok("set_signals", args(R"({"key":5,"values":[0,10]})"));
  EXPECT_EQ(gt.wait_for(200ms), std::future_status::timeout);
  ok("add_signal", args(R"({"key":6,"value":1})"));
  EXPECT_EQ(gt.wait_for(1min), std::future_status::ready);
}

}  // namespace
}  // namespace file_signal_methods_test
