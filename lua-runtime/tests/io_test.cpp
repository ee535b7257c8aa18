// The IO and device libraries: their conversions and comparisons on their own, then scripts run as tasks
// against the simulated robot, the services, a pseudo-terminal and a loopback Modbus server.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "io_support.hpp"
#include "task/testing/modbus_server.hpp"
#include "orvik/auto.pb.h"
#include "orvik/io.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/serial.hpp"
#include "rc/tool.hpp"
#include "script_client.hpp"
#include "task/interaction.hpp"
#include "task/signal.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/pty.hpp"
#include "test_support/temp_root.hpp"
#include "util/broadcast.hpp"

namespace file_io_test {
namespace {

using namespace lua::exec::io;
using lua_test::ScriptClient;
using namespace std::chrono_literals;
using orvik::cmp::Relation;

// ---- conversions and comparisons -------------------------------------------------------------------------------

TEST(IoSupport, ClawNamesAndLedValues) {
  // A name matches as a whole and in whatever case, and the rest falls back to AMPLITUDE without
  // an error. The blank in " force" is not trimmed and "forces" is not taken by its prefix, so
  // both give AMPLITUDE.
  const struct {
    const char* name;
    orvik::claw::Address a;
  } names[] = {{"force", orvik::claw::FORCE},          {"Force", orvik::claw::FORCE},
               {"FORCE", orvik::claw::FORCE},          {" force", orvik::claw::AMPLITUDE},
               {"weight", orvik::claw::WEIGHT},        {"WeIgHt", orvik::claw::WEIGHT},
               {"amplitude", orvik::claw::AMPLITUDE},  {"", orvik::claw::AMPLITUDE},
               {"forces", orvik::claw::AMPLITUDE}};
  for (const auto& c : names) EXPECT_EQ(claw_address(c.name), c.a) << '"' << c.name << '"';
  // Numbers in range pass through unchanged and others become 0. The cases sit on the bounds: 15
  // and 3 are the last ones kept, 16, 4 and -1 the first ones turned to 0.
  EXPECT_EQ(voice_kind(15), 15);
  EXPECT_EQ(voice_kind(16), 0);
  EXPECT_EQ(voice_kind(-1), 0);
  EXPECT_EQ(voice_volume(3), 3);
  EXPECT_EQ(voice_volume(4), 0);
  EXPECT_EQ(voice_volume(-1), 0);
  // Fan modes end at 2, so 3 is sent as 0. The script test further down relies on this when it
  // calls set_fan(3).
  for (const auto& [in, out] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}}) EXPECT_EQ(fan_mode(in), out) << in;
}

TEST(IoSupport, IpTextsAreWholeAddressesOnly) {
  EXPECT_EQ(parse_ip("127.0.0.1").value().to_string(), "127.0.0.1");
  EXPECT_EQ(parse_ip("::1").value().to_string(), "::1");
  EXPECT_TRUE(parse_ip("fe80::1:2")->is_v6());
  // Each text holds an address or something close to one with too much or too little around it: a
  // host name, a port, brackets, a zone, a leading blank, three or five parts. Parsing must
  // consume the entire text and resolve no names.
  for (const char* bad : {"localhost", "127.0.0.1:502", "[::1]", "fe80::1%eth0", "1.2.3", " 127.0.0.1", "",
                          "1.2.3.4.5"}) {
    EXPECT_FALSE(parse_ip(bad)) << bad;
  }
  // The explicit length of 11 keeps the zero byte and the "x" after the nine characters of the
  // address. A parser that went through a C string would stop at the zero and accept it.
  EXPECT_FALSE(parse_ip(std::string_view("127.0.0.1\0x", 11)));
}

TEST(IoSupport, IoErrorTexts) {
  using controller::cmd::state::IoKind;
  // An error made from a kind alone has no errno, so its texts carry no "os error" number, unlike
  // the ones made with from_errno below.
  const auto kind = [](IoKind k) { return velmar::Error::io(velmar::error::IoError{k, std::nullopt}); };
  EXPECT_EQ(io_text(kind(IoKind::TimedOut)), "timed out");
  EXPECT_EQ(io_debug(kind(IoKind::TimedOut)), "Kind(TimedOut)");
  // ENOENT is 2 on Linux, which is where both the number in the text and the code in the debug
  // form come from.
  EXPECT_EQ(io_text(velmar::Error::io(velmar::error::IoError::from_errno(ENOENT))),
            "No such file or directory (os error 2)");
  EXPECT_EQ(io_debug(velmar::Error::io(velmar::error::IoError::from_errno(ENOENT))),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  // An error that did not come from IO still gets a text, with "error: " in front of its message.
  EXPECT_EQ(io_text(velmar::Error::custom("overflow")), "error: overflow");
}

// ---- scripts -----------------------------------------------------------------------------------------------------

class Script : public ::testing::Test {
 protected:
  /// The output of a script that ends in success.
  std::string ok(std::string code) {
    // The state and the output are read from one record. A failed script leaves its error text in
    // stdout, so printing that on a mismatch shows why the script failed.
    const auto id = client.start(std::move(code));
    const auto t = lua_test::finished(id);
    EXPECT_EQ(t.state(), orvik::task::SUCCESS) << t.stdout();
    return t.stdout();
  }
  /// The message of a script that fails.
  std::string failure(std::string code) {
    const auto id = client.start(std::move(code));
    EXPECT_EQ(lua_test::finished(id).state(), orvik::task::FAIL);
    // The FAIL state can be visible before the error text is in the record, so this waits for the
    // closing "\r\n". Reading at once could return a text that is empty or cut short.
    EXPECT_TRUE(task_test::eventually([&] { return lua_test::record(id).stdout().ends_with("\r\n"); }));
    auto text = lua_test::record(id).stdout();
    // Drops the two characters of "\r\n". Whatever the script printed before it failed stays in
    // front of the message, so scripts whose whole text is compared print nothing first.
    return text.substr(0, text.size() - 2);
  }
  // A handle of the test's own, so that what a script set is checked on the robot itself and not
  // through the script's return values.
  velmar::cmd::Robot robot() { return velmar::cmd::Robot{**velmar::get(true), 0}; }

  // googletest builds a new fixture object for each test, so each test has its own client, while
  // the scripts inside one test share it.
  ScriptClient client;
};

// The waits are chosen to hold already with inputs at 0, so the script ends at once: 0 < 1, 0 ne
// 1, 0 > -0.01. Operators may carry blanks and capitals, as " GE " does, and an unknown one still
// ends when value and target are both 0. An analog target of 0.009 equals 0 because it is less
// than one hundredth.
TEST_F(Script, IoReadsWaitsAndSetsThroughTheRobot) {
  // Reads and waits of inputs that stay off; a pin beyond the device reads 0.
  EXPECT_EQ(ok(R"(need_auto_sync = false
local t = {get_di(0), get_dio(0), get_extra_di(60000), get_tcp_dio(0), get_flange_di(65535),
           math.type(get_ai(0)), get_ai(65535), get_aio("1"), get_extra_ai(9999),
           wait_di(0, 0, "=="), wait_dio(0, 1, "<"), wait_di(0, 1, "ne"), wait_tcp_dio(0, 0, " GE "),
           wait_flange_di(3, 0, "whatever"), wait_ai(0, 0, ">="), wait_extra_ai(50000, -0.01, "gt"),
           wait_aio(0, 0.009, "==")}
for k, v in ipairs(t) do t[k] = tostring(v) end
stdout(table.concat(t, ",")))"),
            "0,0,0,0,0,float,0.0,0.0,0.0,true,true,true,true,true,true,true,true");
  // Outputs go to the controller: value 2 switches on like 1, analog values travel in hundredths.
  auto r = robot();
  // A pin beyond the device makes the setter return false and does not raise, which is why the
  // last two results differ from the first four.
  EXPECT_EQ(ok(R"(stdout(tostring(set_do(0, 2)) .. tostring(set_dio(1, 0)) .. tostring(set_ao(0, 1.239))
.. tostring(set_aio(1, -400)) .. tostring(set_do(60000, 1)) .. tostring(set_extra_ao(60000, 1))))"),
            "truetruetruetruefalsefalse");
  EXPECT_EQ(r.get_do(orvik::io::ROBOT, 0), true);
  EXPECT_EQ(r.get_do(orvik::io::ROBOT, 1), false);
  // Hundredths are cut, not rounded: 1.239 is 123.9 hundredths and arrives as 123.
  EXPECT_EQ(r.get_ao(orvik::io::ROBOT, 0), 123);
  // -400 would be -40000 hundredths, below what a signed 16-bit value holds, so it stops at the
  // minimum of -32768.
  EXPECT_EQ(r.get_ao(orvik::io::ROBOT, 1), -32768);
  // Output 0 was on until here, so reading false afterwards proves that a command arrived and not
  // just that outputs start off.
  EXPECT_EQ(ok("set_do(0, 0) stdout('')"), "");
  EXPECT_EQ(r.get_do(orvik::io::ROBOT, 0), false);
  // Arguments are refused before anything is sent.
  EXPECT_EQ(failure("set_do(0, 256)"), "bad argument #2: error converting Lua integer to u8 (out of range)");
  // Pins of the extra outputs are 16 bits wide, while the value in the line above is limited to 8
  // bits, hence the two type names in the messages.
  EXPECT_EQ(failure("set_extra_do(-1, 1)"), "bad argument #1: error converting Lua integer to u16 (out of range)");
  EXPECT_EQ(failure("set_ao(0, {})"),
            "bad argument #2: error converting Lua table to f64 (expected number or string coercible to number)");
  // A missing argument counts as nil and is reported at its own position; the operator has no
  // default.
  EXPECT_EQ(failure("wait_di(0, 1)"), "bad argument #3: error converting Lua nil to String (expected string or number)");
  // The robot is chosen when the call runs, so an assignment to cfg.simu earlier in the same
  // script already counts. No real robot is available here, and the call fails.
  EXPECT_EQ(failure("cfg.simu = false get_di(0)"), "robot side not available");
}

TEST_F(Script, WaitsPollUntilTheConditionHolds) {
  auto& signals = *velmar::get_tool()->signal;
  // Both signals start at values that fail their conditions (0 is not 7, and 5 does not differ
  // from 5), so neither wait can end before the test changes its signal.
  signals.set_signal(40, 0);
  signals.set_signal(41, 5);
  const auto id = client.start(R"(stdout("w") wait_signal(40, 7, " == ") stdout("1") signal_wait(41, 5, "<>") stdout("2"))");
  // Seeing "w" means the script has reached the first wait; the pause after it gives that wait
  // time to end wrongly.
  ASSERT_TRUE(task_test::eventually([&] { return lua_test::record(id).stdout() == "w"; }));
  std::this_thread::sleep_for(50ms);
  // 8 is a change but not the awaited 7, so a wait that ended on a mere change, or on "at least",
  // would show up here.
  signals.set_signal(40, 8);  // not yet
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lua_test::record(id).stdout(), "w");
  signals.set_signal(40, 7);
  ASSERT_TRUE(task_test::eventually([&] { return lua_test::record(id).stdout() == "w1"; }));
  signals.set_signal(41, 4);  // "<>" ends on a difference either way
  EXPECT_EQ(lua_test::finished(id).stdout(), "w12");
}

// Adding wraps in 32 bits: 2147483647 + 1 gives -2147483648. Six values from 250 fill 250 to 255
// exactly; seven would pass the end, so the call returns false and writes nothing, and signal 250
// still reads 1. A read past the end gives an empty table, not a shortened one.
TEST_F(Script, SignalsSetReadAddAndRanges) {
  EXPECT_EQ(ok(R"(need_auto_sync = false
local out = {}
local function put(v) out[#out + 1] = type(v) == "table" and ("{" .. table.concat(v, " ") .. "}") or tostring(v) end
put(get_signal(255)) put(set_signal(3, 2147483647)) put(add_signal(3, 1)) put(signal_get(3))
put(signal_set(4, 0)) put(signal_add(4, -5))
put(set_signals(250, {1, 2, 3, 4, 5, 6})) put(get_signals(250, 6))
put(set_signals(250, {9, 9, 9, 9, 9, 9, 9})) put(get_signal(250))
put(set_signals(255, {})) put(get_signals(255, 1)) put(get_signals(255, 2)) put(get_signals(0, 0))
stdout(table.concat(out, ",")))"),
            "0,true,-2147483648,-2147483648,true,-5,true,{1 2 3 4 5 6},false,1,true,{6},{},{}");
  // An index that does not fit 8 bits fails in the argument conversion and raises, whereas a range
  // that runs past 255 is answered with false or an empty table.
  EXPECT_EQ(failure("set_signal(256, 1)"), "bad argument #1: error converting Lua integer to u8 (out of range)");
  EXPECT_EQ(failure("set_signal(1, 2147483648)"),
            "bad argument #2: error converting Lua integer to i32 (out of range)");
  EXPECT_EQ(failure("get_signals(0, -1)"), "bad argument #2: error converting Lua integer to u64 (out of range)");
  // The start of the message is enough here; the rest is the deserializer's own wording for the
  // bad element.
  EXPECT_TRUE(failure("set_signals(0, {1, 'x'})").starts_with("bad argument #2: deserialize error: "));
}

TEST_F(Script, LedVoiceAndFanSendWhatTheyRead) {
  // The capture must exist before the script runs, because the test reads the commands back from
  // their log lines.
  test_support::LogCapture log(test_support::temp_path("lua_io_led.log"));
  // Colours: the sequence up to the first nil, at most four, an element that is no colour number sent as 0.
  (void)ok(R"(need_auto_sync = false
set_led(7, 9, {1, 300, 3, 4, 5, 6}) set_led(1, 2, {2, "x", 3}) set_led(1, 2, {5, nil, 6}) set_led(3, 3, {})
set_voice(16, -1) set_voice(15, 3) set_fan(3) set_fan(2))");
  // set_fan(2) is the script's last call, so once its line is there the lines of the earlier calls
  // are there too.
  EXPECT_TRUE(log.wait_for("set_fan(OpenFan)"));
  const std::string text = log.text();
  // Traced from the calls: {1, 300, 3, 4, 5, 6} gives Green, Red for the invalid 300, Pink and
  // Yellow, and the rest is dropped. {5, nil, 6} stops after Cyan. Short lists are filled up with
  // Red, which is colour 0. Mode 7 and speed 9 have no name and are logged as numbers, and
  // set_fan(3) appears as HoldFan, mode 0.
  for (const char* line : {"set_led(LedData { mode: 7, speed: 9, colors: [Green, Red, Pink, Yellow] })",
                           "colors: [Blue, Red, Pink, Red]", "colors: [Cyan, Red, Red, Red]",
                           "mode: Breath, speed: Slow, colors: [Red, Red, Red, Red]", "set_voice((Off, Mute))",
                           "set_voice((Custom5, High))", "set_fan(HoldFan)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(failure("set_led(256, 0, {})"), "bad argument #1: error converting Lua integer to u8 (out of range)");
  EXPECT_EQ(failure("set_led(0, 0, 5)"), "bad argument #3: error converting Lua integer to table");
  EXPECT_EQ(ok("stdout(type(set_voice(1, 1)) .. type(set_fan(1)) .. type(set_led(0, 0, {})))"), "booleanbooleanboolean");
}

// The script's five tries give false, error, error, false, error. throw_claw_error() without an
// argument turns raising on, and so does nil. The switch is a single global whose name contains a
// dot, not a field of cfg, and 0 counts as on because Lua treats it as true.
TEST_F(Script, ClawFailuresReturnFalseOrRaiseAsTheSwitchSays) {
  // The simulated claw refuses commands until it is initialised.
  const std::string code = R"(need_auto_sync = false
local out = {}
local function try(f, ...) local ok, r = pcall(f, ...) out[#out + 1] = ok and tostring(r) or ("E:" .. r) end
try(set_claw, 10, 20) throw_claw_error() try(set_claw, 10, 20) try(set_claw_aio, "force", 5)
throw_claw_error(false) try(set_claw_aio, "weight", 5) _G["cfg.throw_claw_error"] = 0 try(set_claw, 1, 2)
throw_claw_error(nil) stdout(table.concat(out, ",") .. "|" .. tostring(_G["cfg.throw_claw_error"])))";
  const auto r = robot();
  // An initialised claw would accept the commands, and there would be no failure left to observe.
  if (r.get_status()->claw_inited) GTEST_SKIP() << "the simulated claw starts initialised";
  const std::string out = ok(code);
  EXPECT_TRUE(out.starts_with("false,E:Cmd(")) << out;
  EXPECT_TRUE(out.ends_with("|true")) << out;
  // This pair is the fourth and fifth try: false after the switch was turned off, then an error
  // after 0 was stored in the global directly.
  EXPECT_NE(out.find(",false,E:Cmd("), std::string::npos) << out;
  // Readings and waits never raise and do not look at the switch.
  EXPECT_EQ(ok(R"(need_auto_sync = false throw_claw_error(true)
stdout(string.format("%s %s %s %s", math.type(get_claw_aio("weight")), get_claw_aio("weight"),
  get_claw_aio("FORCE") == get_claw_aio("force"), wait_claw_aio("weight", 0, "==")))
throw_claw_error(false))"),
            "float 0.0 true true");
  EXPECT_EQ(failure("set_claw('x', 1)"),
            "bad argument #1: error converting Lua string to f64 (expected number or string coercible to number)");
}

TEST_F(Script, PromptsWaitForTheOperatorsAnswer) {
  auto& inter = *velmar::get_tool()->interaction;
  // Subscribing before the script starts makes sure that its first event, the alert, is among
  // those read below.
  auto events = inter.subscribe_event();
  // Answers go to whichever prompt is waiting, so each one is held back until exactly one prompt
  // waits. A failed ASSERT in here leaves only the lambda; the test itself goes on.
  const auto answer_when_waiting = [&](std::string text) {
    ASSERT_TRUE(task_test::eventually([&] { return inter.waiting() == 1; }));
    inter.user_input(std::move(text));
  };
  const auto id = client.start(R"(need_auto_sync = false
local out = {tostring(alert("note")), tostring(confirm("sure?")), tostring(confirm("again?")), input("name?")}
local o = option("pick", {"a", x = 2, [3] = "c"}, -3)
out[#out + 1] = table.concat(o, ":") .. "#" .. #o
out[#out + 1] = #option("one", {}, 0) .. "/" .. #option("empty", {}, 0) .. "/" .. option("empty", {}, 0)[1]
stdout(table.concat(out, ",")))");
  // Seven answers serve eight calls, since alert returns true without one. "ok" confirms the first
  // question; "OK" does not confirm the second, as the case counts. The input gets the empty text,
  // and "a||b" goes to the first option call.
  answer_when_waiting("ok");
  answer_when_waiting("OK");
  answer_when_waiting("");
  answer_when_waiting("a||b");
  answer_when_waiting("single");
  answer_when_waiting("");
  answer_when_waiting("");
  // "a||b" is split at each bar into three parts, the empty middle one included, and they come
  // back last first: b, "", a. An empty answer still yields one element, the empty text, so the
  // length is 1 and not 0.
  EXPECT_EQ(lua_test::finished(id).stdout(), "true,true,false,,b::a#3,1/1/");
  using velmar::tool::interaction::Event;
  std::vector<Event> seen;
  while (auto e = events.try_recv()) seen.push_back(**e);
  // An ASSERT, because the lines below index up to seen[4]. The order is alert, two confirms,
  // input, then the first option.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::get<velmar::tool::interaction::ev::Alert>(seen[0]).msg, "note");
  const auto& select = std::get<velmar::tool::interaction::ev::Select>(seen[4]);
  EXPECT_EQ(select.msg, "pick");
  EXPECT_EQ(select.num, -3);
  // Keys and values of the Lua table both arrive as text: the array positions become "1" and "3",
  // and the number 2 becomes "2".
  EXPECT_EQ(select.options, (std::map<std::string, std::string>{{"1", "a"}, {"3", "c"}, {"x", "2"}}));
  // Bad options raise before anything is sent.
  EXPECT_EQ(failure("option('q', {a = true}, 0)"),
            "bad argument #2: error converting Lua boolean to String (expected string or number)");
  EXPECT_EQ(failure("option('q', {}, 40000)"), "bad argument #3: error converting Lua integer to i16 (out of range)");
  // The loop above emptied the queue after the script had ended, so an event found now could only
  // come from the two refused calls.
  EXPECT_FALSE(events.try_recv());
}

TEST_F(Script, AStoppedTasksPromptTakesNoAnswer) {
  test_support::LogCapture log(test_support::temp_path("io_test_stopped_prompt.log"));
  auto& inter = *velmar::get_tool()->interaction;
  const auto id = client.start(R"(need_auto_sync = false
stdout(tostring(confirm("sure?"))))");
  ASSERT_TRUE(task_test::eventually([&] { return inter.waiting() == 1; }));
  // The stop is requested through the task store, while the script is still blocked in its prompt.
  lua_test::store().set_task_state(id, orvik::task::INTERRUPTING, "");
  EXPECT_EQ(lua_test::finished(id).state(), orvik::task::INTERRUPT);
  // The prompt leaves once the stopped task's pending call is cancelled, which may come just after the record's
  // final state.
  EXPECT_TRUE(task_test::eventually([&] { return inter.waiting() == 0; }));
  // No prompt is waiting now, so this answer must be dropped with a warning. If it were kept, the
  // next task's input would return "ok" instead of "second".
  inter.user_input("ok");
  EXPECT_TRUE(log.wait_for("WARN velmar::tool::interaction - unknown user_input: ok"));
  // The next task's prompt takes the next answer, and only it.
  const auto next = client.start(R"(need_auto_sync = false
stdout(input("name?")))");
  ASSERT_TRUE(task_test::eventually([&] { return inter.waiting() == 1; }));
  inter.user_input("second");
  EXPECT_EQ(lua_test::finished(next).stdout(), "second");
  EXPECT_EQ(log.text().find("user_input answers"), std::string::npos);
}

// A switch can be given by number or by name. set_auto returns nothing, seen as nil, and a switch
// not yet set reads nil as well. Leaving out the value stores false, while 0 stores true, as Lua
// counts it as true.
TEST_F(Script, AutoStartSwitchesLiveInTheUserConfiguration) {
  auto db = robot().rc.user_cfg();
  ASSERT_TRUE(db);
  EXPECT_EQ(ok(R"(local r = set_auto("ENABLE_JOINT", true)
stdout(tostring(r) .. tostring(get_auto(1)) .. tostring(get_auto("INIT_CLAW")))
set_auto("ARM_POWER") stdout(tostring(get_auto(0))) set_auto(2, 0) stdout(tostring(get_auto("INIT_CLAW"))))"),
            "niltruenilfalsetrue");
  EXPECT_EQ((*db)->get_auto(orvik::auto_::ENABLE_JOINT), true);
  EXPECT_EQ((*db)->get_auto(orvik::auto_::ARM_POWER), false);
  // Names must match in case, 3 is past the last switch, and 1.0 is refused although it equals 1,
  // because a float is not taken for an integer.
  for (const char* bad : {"set_auto('arm_power', true)", "set_auto(3, true)", "set_auto(1.0, true)", "get_auto({})"}) {
    EXPECT_TRUE(failure(bad).starts_with("bad argument #1: deserialize error: ")) << bad;
  }
  // The first refused call asked for true, so a value that is still false shows that it stored
  // nothing.
  EXPECT_EQ((*db)->get_auto(orvik::auto_::ARM_POWER), false);
}

// ---- serial ports ------------------------------------------------------------------------------------------------

using test_support::Pty;

TEST_F(Script, SerialPortsReadWriteAndShareThePool) {
  test_support::TempRootWithDev dev;  // the pseudo-terminal lives under the real /dev
  test_support::LogCapture log(test_support::temp_path("lua_io_serial.log"));
  Pty pty;
  const std::string open = "local p = serial.open('" + pty.name() + "') ";
  // Writes arrive on the device; a read returns what has arrived, at most the length asked for.
  const auto id = client.start(open + R"(
stdout(p.path .. "|" .. type(p) .. "|")
p:write({104, 105}) p:write({})
stdout("w")
local r = p:read(5)
stdout(table.concat(r, " ") .. "|")
local q = serial.open(p.path)
q:set_timeout(0) q:set_baud_rate(9600) q:set_parity("Even") q:set_parity(1) q:set_parity("None")
p:set_timeout(50)
local ok, e = pcall(q.read, q)
stdout(tostring(ok) .. ":" .. tostring(e) .. "|")
p:set_timeout(60000)
local r2 = p:read()
stdout(#r2))");
  // "w" is printed after both writes, so the two bytes 104 and 105 are on their way; the empty
  // write adds nothing to them.
  ASSERT_TRUE(task_test::eventually([&] { return lua_test::record(id).stdout().ends_with("|w"); })) << lua_test::record(id).stdout();
  EXPECT_EQ(pty.receive(2), "hi");
  // Three bytes satisfy a read of up to five: it returns what is there and does not wait for the
  // rest.
  pty.send("abc");
  // The timeout belongs to the shared port, not to the object: it was set to 50 through p, and the
  // read through q is the one that times out.
  ASSERT_TRUE(task_test::eventually([&] { return lua_test::record(id).stdout().ends_with("false:timed out|"); }, 1min))
      << lua_test::record(id).stdout();
  // Sent only after the timeout was seen, or the bytes would have ended that read. Without a
  // length a read takes at most 64, so 6 of the 70 remain.
  pty.send(std::string(70, 'z'));
  const auto t = lua_test::finished(id);
  EXPECT_EQ(t.state(), orvik::task::SUCCESS) << t.stdout();
  EXPECT_EQ(t.stdout(), pty.name() + "|userdata|w97 98 99|false:timed out|64");
  // One open per path: the second open neither reopened nor logged.
  EXPECT_TRUE(log.wait_for("open serial"));
  const std::string text = log.text();
  // The first and the last match are at the same place, so the line occurs once, although p and q
  // both opened the path.
  EXPECT_EQ(text.find("open serial"), text.rfind("open serial"));

  // Arguments are refused before the port is touched.
  const struct {
    std::string code, error_start;
  } bad[] = {
      {"p:write({256})", "bad argument #2: deserialize error: "},
      {"p:write(5)", "bad argument #2: deserialize error: "},
      {"p:set_parity('even')", "bad argument #2: deserialize error: "},
      {"p:set_parity(3)", "bad argument #2: deserialize error: "},
      {"p:set_timeout(-1)", "bad argument #2: error converting Lua integer to u32 (out of range)"},
      {"p:read(65537)", "bad argument #2: read length 65537 is above 65536"},
      {"p.read(5)", "bad argument #1: error converting Lua integer to SerialPort"},
      {"p.read(serial)", "bad argument #1: error converting Lua table to SerialPort"},
  };
  // The message after << is evaluated only when the check fails, so the script is normally run
  // once per case.
  for (const auto& c : bad) EXPECT_TRUE(failure(open + c.code).starts_with(c.error_start)) << c.code << ": " << failure(open + c.code);

  // A port whose device failed leaves the pool; the next open opens it afresh.
  ASSERT_TRUE(velmar::tool::serial::pool().contains(pty.name()));
  pty.close();
  const std::string broken = failure(open + "p:set_timeout(2000) p:write({1})");
  // The exact error is left open, but it must not be a timeout, since a timeout would not remove
  // the port.
  EXPECT_NE(broken, "timed out");
  EXPECT_FALSE(velmar::tool::serial::pool().contains(pty.name())) << broken;
}

TEST_F(Script, SerialOpenFailuresRaiseTheErrorsDebugForm) {
  test_support::TempRootWithDev dev;
  EXPECT_EQ(failure("serial.open('/dev/no-such-port')"),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  // The path exists but is no serial device, so the error has a kind and no system code, unlike
  // the missing path above.
  EXPECT_EQ(failure("serial.open('/etc/passwd')"), "Kind(InvalidInput)");
}

// ---- Modbus devices ----------------------------------------------------------------------------------------------

TEST_F(Script, ModbusObjectsTalkToTheirDevice) {
  task_test::ModbusServer server;
  // 0x1234 is 4660. Reading three registers from 1 covers 1 to 3, so it appears in the middle of
  // "0 4660 0".
  server.set_register(2, 0x1234);
  const auto a = server.address();
  const std::string open = "local m = modbus.new_tcp('127.0.0.1', " + std::to_string(a.port) + ") ";
  // m and n are two objects for one address. The coil written with 1 and the three after it read
  // back as true true false true, and two discrete inputs give a table of two, not the eight bits
  // of a whole byte.
  EXPECT_EQ(ok(open + R"(
local n = modbus.new_tcp("127.0.0.1", )" + std::to_string(a.port) + R"()
m:set_slave(7)
local r = m:read_holding_registers(1, 3)
m:write_single_register(5, 65535) m:write_multiple_registers(6, {1, 2})
m:write_single_coil(0, 1) m:write_multiple_coils(1, {true, false, true})
local c = m:read_coils(0, 4)
for k, v in ipairs(c) do c[k] = tostring(v) end
n:read_input_registers(0, 1)
stdout(table.concat(r, " ") .. "|" .. table.concat(m:read_holding_registers(5, 3), " ") .. "|" .. table.concat(c, " ")
  .. "|" .. #m:read_discrete_inputs(0, 2)))"),
            "0 4660 0|65535 1 2|true true false true|2");
  // The unit id is the object's own: 7 for m, 0 for n.
  const auto units = server.units();
  ASSERT_FALSE(units.empty());
  // The script's first request is m's read after set_slave(7); n keeps unit 0 even though both
  // talk to the same server.
  EXPECT_EQ(units.front(), 7);
  EXPECT_NE(std::find(units.begin(), units.end(), 0), units.end());

  // Errors: an exception reply, a silent device after its retries.
  server.set_mode(task_test::ModbusServer::Mode::Exception);
  EXPECT_EQ(failure(open + "m:read_holding_registers(0, 1)"), "other error");
  server.set_mode(task_test::ModbusServer::Mode::Silent);
  // Only the difference counts, as the server has already seen requests. Two retries after the
  // first attempt make three, each given up after 50 ms.
  const int before = server.requests();
  EXPECT_EQ(failure(open + "m:set_timeout(50) m:set_retry(2) m:read_holding_registers(0, 1)"), "timed out");
  EXPECT_EQ(server.requests() - before, 3);
  EXPECT_EQ(ok(open + "m:set_timeout(600) m:set_retry(0) stdout('reset')"), "reset");
  // The server must answer again, so that the errors below come from the arguments and not from
  // its silence.
  server.set_mode(task_test::ModbusServer::Mode::Reply);

  // Host names and an address with a port fail in the IP parser. For the methods called with a
  // colon, m is argument 1, so a list given as the second written argument is reported as number
  // 3.
  const struct {
    std::string code, error;
  } bad[] = {
      {"modbus.new_tcp('localhost', 502)", "failed to parse ip"},
      {"modbus.new_tcp('127.0.0.1:502', 502)", "failed to parse ip"},
      {"modbus.new_tcp('127.0.0.1', 70000)", "bad argument #2: error converting Lua integer to u16 (out of range)"},
      {"modbus.new_rtu({})", "bad argument #1: error converting Lua table to SerialPort"},
      {open + "m:set_slave(256)", "bad argument #2: error converting Lua integer to u8 (out of range)"},
      {open + "m.read_coils(0, 1)", "bad argument #1: error converting Lua integer to Modbus"},
      {open + "m:write_multiple_registers(0, {1, 65536})",
       "bad argument #3: error converting Lua integer to u16 (out of range)"},
      {open + "m:write_multiple_coils(0, 1)", "bad argument #3: error converting Lua integer to Vec<bool> (expected table)"},
  };
  for (const auto& c : bad) EXPECT_EQ(failure(c.code), c.error) << c.code;
}

}  // namespace
}  // namespace file_io_test
