// The IO area against the simulated arm: reads from the snapshot (missing pins and devices as 0), writes as IO
// commands with the analog conversion, pins that do not fit 16 bits and oversized counts refused before anything
// is sent, the control box's directions, and the button subscription.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "area_helpers.hpp"
#include "controller/event/event.hpp"
#include "orvik/io.pb.h"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace file_io_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;

std::string req(const std::string& json) { return args(json); }

// Fetches the snapshot anew on each call, so a lambda polled by eventually() sees later states
// instead of one frozen value.
std::shared_ptr<const controller::status::Status> status() { return robot().get_status(); }

TEST(IoArea, ReadsComeFromTheSnapshotAndMissingPinsReadZero) {
  (void)robot();
  // The sizes come from the snapshot, so the pins below follow the arm's own layout. Pin `dis` is
  // the first index past the last input.
  const std::size_t dos = status()->robot_do.size();
  const std::size_t dis = status()->robot_di.size();
  ASSERT_GE(dos, 4u);

  EXPECT_EQ(ok("get_di", req(R"({"pin":)" + std::to_string(dis) + "}")), R"({"value":0})");
  EXPECT_EQ(ok("get_ai", req(R"({"device":"FLANGE","pin":0})")), R"({"value":0.0})");
  EXPECT_EQ(ok("get_do", req(R"({"device":"ROBOT_BTN","pin":0})")), R"({"value":0})");
  EXPECT_EQ(ok("get_dios_mode", req(R"({"device":"FLANGE","pin":0,"count":4})")), R"({"modes":[]})");

  // A range past the end is filled with zeros up to count.
  ok("set_do", req(R"({"pin":)" + std::to_string(dos - 1) + R"(,"value":1})"));
  // A write travels as a command and shows in a later snapshot, so the output is awaited before
  // the range is read.
  ASSERT_TRUE(eventually([&] { return status()->robot_do[dos - 1]; }));
  // With 16 outputs this reads pins 14 to 17: entry 1 is the output just switched on, entries 2
  // and 3 lie past the end. Entry 0 is left unchecked because this test never sets it.
  const auto range = parse<orvik::io::GetDioPinsResponse>(
      ok("get_dos", req(R"({"pin":)" + std::to_string(dos - 2) + R"(,"count":4})")));
  ASSERT_EQ(range.values_size(), 4);
  EXPECT_EQ(range.values(1), 1u);
  EXPECT_EQ(range.values(2), 0u);
  EXPECT_EQ(range.values(3), 0u);
  EXPECT_EQ(ok("get_dis", req(R"({"count":0})")), R"({"values":[]})");
  // The tests share one simulated arm, so the output is switched off again.
  ok("set_do", req(R"({"pin":)" + std::to_string(dos - 1) + R"(,"value":0})"));

  // The directions from pin on, not filled up.
  const std::size_t dirs = status()->robot_dio_dir.size();
  ASSERT_GE(dirs, 2u);
  // Starting two before the end and asking for four yields just the two directions that exist,
  // unlike the value reads above.
  const auto modes = parse<orvik::io::GetDiosModeResponse>(
      ok("get_dios_mode", req(R"({"pin":)" + std::to_string(dirs - 2) + R"(,"count":4})")));
  EXPECT_EQ(modes.modes_size(), 2);
}

TEST(IoArea, WritesSwitchOutputsAndConvertAnalogValues) {
  (void)robot();
  EXPECT_EQ(ok("set_do", req(R"({"pin":2,"value":2})")), "{}");  // any non-zero value is on
  EXPECT_TRUE(eventually([] { return ok("get_do", req(R"({"pin":2})")) == R"({"value":1})"; }));
  EXPECT_TRUE(status()->robot_do[2]);
  ok("set_do", req(R"({"pin":0,"value":1})"));
  EXPECT_TRUE(eventually([] { return status()->robot_do[0]; }));
  // Output 0 was switched on and seen on just before, so the call without params has a visible
  // effect to wait for.
  EXPECT_EQ(ok("set_do"), "{}");  // no params: ROBOT output 0 off
  EXPECT_TRUE(eventually([] { return !status()->robot_do[0]; }));

  // The raw value is the request times 100, cut towards zero and held within 16 signed bits: 1.239
  // gives 123.9 and then 123, while 400.0 gives 40000 and then 32767.
  struct Case {
    const char* value;
    std::int16_t raw;
  };
  for (const Case c : {Case{"1.239", 123}, Case{"-1.239", -123}, Case{"400.0", 32767}, Case{"-400.0", -32768},
                       Case{"0", 0}}) {
    EXPECT_EQ(ok("set_ao", req(std::string(R"({"pin":1,"value":)") + c.value + "}")), "{}") << c.value;
    // The snapshot's word is cast to a signed 16-bit value before comparing, otherwise the
    // negative cases could not match.
    EXPECT_TRUE(eventually([&] { return static_cast<std::int16_t>(status()->robot_ao[1]) == c.raw; }))
        << c.value << ": " << static_cast<std::int16_t>(status()->robot_ao[1]);
  }
  // -1.5 is a whole number of hundredths (-150), so it survives the conversion both ways and can
  // be compared as text.
  ok("set_ao", req(R"({"pin":1,"value":-1.5})"));
  EXPECT_TRUE(eventually([] { return ok("get_ao", req(R"({"pin":1})")) == R"({"value":-1.5})"; }));

  // Runs: every value in order; an empty list sends nothing.
  EXPECT_EQ(ok("set_dos", req(R"({"pin":0,"values":[1,0,3]})")), "{}");
  // The 3 reads back as 1, since an output keeps only on or off.
  EXPECT_TRUE(eventually([] { return ok("get_dos", req(R"({"pin":0,"count":3})")) == R"({"values":[1,0,1]})"; }));
  EXPECT_EQ(ok("set_dos", req(R"({"pin":0,"values":[]})")), "{}");
  // Stored as 50 and -25, so no digits are lost on the way back.
  EXPECT_EQ(ok("set_aos", req(R"({"pin":0,"values":[0.5,-0.25]})")), "{}");
  EXPECT_TRUE(
      eventually([] { return ok("get_aos", req(R"({"pin":0,"count":2})")) == R"({"values":[0.5,-0.25]})"; }));
  // Returns the outputs used here to zero for the tests that follow on the same arm.
  ok("set_dos", req(R"({"pin":0,"values":[0,0,0]})"));
  ok("set_aos", req(R"({"pin":0,"values":[0,0]})"));
}

TEST(IoArea, PinsBeyondSixteenBitsAndOversizedCountsAreRefusedBeforeAnythingIsSent) {
  (void)robot();
  // Pin 0 is cleared first because 65536 cut to 16 bits is 0: a wrapped write would land there and
  // show up in the checks after the loop.
  ok("set_do", req(R"({"pin":0,"value":0})"));
  ok("set_ao", req(R"({"pin":0,"value":0})"));

  struct Case {
    const char* method;
    const char* params;
    const char* text;  // part of the message
  };
  // The limits are checked at their edges. Pin 65535 passes by itself but a run of two from it
  // does not, and a count of 65536 passes while 65537 is refused. 4294967295 still fits an
  // unsigned 32-bit field, so it decodes and is then refused by the limit, not by the decoder.
  const std::vector<Case> cases = {
      {"set_do", R"({"pin":65536,"value":1})", "set_do: pin 65536 is above 65535"},
      {"set_ao", R"({"pin":65536,"value":1})", "set_ao: pin 65536 is above 65535"},
      {"set_dos", R"({"pin":65536,"values":[1]})", "set_dos: pin 65536 is above 65535"},
      {"set_dos", R"({"pin":65535,"values":[1,1]})", "run past pin 65535"},
      {"set_aos", R"({"pin":4294967295,"values":[1]})", "set_aos: pin 4294967295 is above 65535"},
      {"set_dio_mode", R"({"pin":65536,"mode":"OUTPUT"})", "set_dio_mode: pin 65536 is above 65535"},
      {"get_do", R"({"pin":65536})", "get_do: pin 65536 is above 65535"},
      {"get_dis", R"({"pin":65536,"count":1})", "get_dis: pin 65536 is above 65535"},
      {"get_dis", R"({"count":65537})", "count 65537 is above 65536"},
      {"get_aos", R"({"count":4294967295})", "count 4294967295 is above 65536"},
      {"get_dios_mode", R"({"count":4294967295})", "count 4294967295 is above 65536"},
  };
  for (const auto& c : cases) {
    const auto e = error_of(c.method, req(c.params));
    // These params decode well and are refused by the method, hence -32001; input that does not
    // decode gives -32602 further down.
    EXPECT_EQ(e.code, -32001) << c.method << " " << c.params;
    EXPECT_NE(e.message.find(c.text), std::string::npos) << c.method << " " << c.params << ": " << e.message;
  }
  // Pin 0 was never switched by a wrapped pin.
  EXPECT_FALSE(status()->robot_do[0]);
  EXPECT_EQ(status()->robot_ao[0], 0);

  // Values of the wrong type or out of their range do not decode: -32602, nothing sent.
  for (const char* bad : {R"({"pin":"x","value":1})", R"({"pin":-1,"value":1})", R"({"pin":4294967296,"value":1})",
                          R"({"device":"NOPE","pin":0,"value":1})", R"({"pin":0,"value":1.5})",
                          R"({"pin":0,"value":[1]})"}) {
    // 4294967296 is one more than an unsigned 32-bit pin can hold, so unlike 4294967295 above it
    // already fails in decoding.
    EXPECT_EQ(error_of("set_do", req(bad)).code, -32602) << bad;
  }
  EXPECT_EQ(error_of("set_dio_mode", req(R"({"pin":0,"mode":"SIDEWAYS"})")).code, -32602);
  EXPECT_FALSE(status()->robot_do[0]);

  // The largest count is served in full.
  const auto all = parse<orvik::io::GetDioPinsResponse>(ok("get_dis", req(R"({"count":65536})")));
  // 65536 values cover pins 0 to 65535, nearly all of them past the arm's real inputs and so
  // filled with zeros.
  EXPECT_EQ(all.values_size(), 65536);
}

TEST(IoArea, DirectionsOfTheControlBoxOnly) {
  (void)robot();
  const auto cfg = user_cfg();
  EXPECT_EQ(ok("set_dio_mode", req(R"({"device":"FLANGE","pin":0,"mode":"OUTPUT"})")), "{}");
  // This relies on no ROBOT directions having been stored earlier in the same user configuration.
  EXPECT_FALSE(cfg->get_io_mode(orvik::io::ROBOT).has_value());  // nothing stored, nothing sent

  EXPECT_EQ(ok("set_dio_mode", req(R"({"pin":1,"mode":"OUTPUT"})")), "{}");
  EXPECT_TRUE(eventually([] { return ok("get_dio_mode", req(R"({"pin":1})")) == R"({"mode":"OUTPUT"})"; }));
  const auto stored = cfg->get_io_mode(orvik::io::ROBOT);
  ASSERT_TRUE(stored.has_value());
  // The stored list is indexed by pin, so pin 1 is entry 1.
  EXPECT_EQ((*stored)[1], orvik::io::OUTPUT);

  // Pin 1 was just made an output, so the default shows as a change back to INPUT.
  EXPECT_EQ(ok("set_dio_mode", req(R"({"pin":1})")), "{}");  // mode absent: INPUT
  EXPECT_TRUE(eventually([] { return ok("get_dio_mode", req(R"({"pin":1})")) == R"({"mode":"INPUT"})"; }));
}

TEST(IoArea, ButtonEventsReachTheSubscriber) {
  (void)robot();
  EXPECT_EQ(ok("enable_button", req(R"({"device":"FLANGE_BTN","pin":1})")), "{}");
  EXPECT_EQ(ok("disable_button", req(R"({"device":"FLANGE_BTN","pin":1})")), "{}");

  Client client;
  client.send(R"({"jsonrpc":"2.0","id":1,"method":"sub_buttons_status"})");
  // The answer must be in before any event is sent, because it shows that the subscription exists.
  // It is message 0, so the notifications start at 1.
  ASSERT_TRUE(client.wait_messages(1));
  EXPECT_NE(client.messages()[0].text.find(R"("result":)"), std::string::npos) << client.messages()[0].text;

  // Only button events become notifications, in the broadcast's order.
  controller::event::Eventer eventer = robot().eventer;
  // Sent first on purpose: if it were forwarded, it would take the place of the first button event
  // in m[1].
  eventer.send(controller::event::ev::Stop{true});
  // The first pair selects the button and the second its state and time: {12, 1} arrives as
  // FLANGE_BTN pin 1, and {3, 5} as CLICK with time 5.
  eventer.send(controller::event::ev::Button{{12, 1}, {3, 5}});
  eventer.send(controller::event::ev::Button{{11, 0}, {1, 0}});
  ASSERT_TRUE(client.wait_messages(3));
  const auto m = client.messages();
  EXPECT_NE(m[1].text.find(R"("method":"sub_buttons_status")"), std::string::npos) << m[1].text;
  EXPECT_EQ(result_of(m[1].text),
            R"({"button":{"device":"FLANGE_BTN","pin":1},"status":{"state":"CLICK","time":5}})");
  EXPECT_EQ(result_of(m[2].text), R"({"button":{"device":"SHOULDER","pin":0},"status":{"state":"UP","time":0}})");

  // The result of the first answer is the subscription id, which the unsubscribe call takes as its
  // parameter.
  client.send(R"({"jsonrpc":"2.0","id":2,"method":"unsub_buttons_status","params":[)" + answer_of(m[0].text) + "]}");
  ASSERT_TRUE(client.wait_messages(4));
  // The subscription has to be gone before the next event, or that event could still be delivered.
  EXPECT_TRUE(eventually([&] { return client.subscriptions() == 0; }));
  eventer.send(controller::event::ev::Button{{12, 0}, {2, 0}});
  // A missing message cannot be polled for, so the test waits a while and then counts: the
  // subscribe answer, two notifications and the unsubscribe answer make four.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client.messages().size(), 4u);
}

}  // namespace
}  // namespace file_io_methods_test
