// Value parsers, the trigger condition order, timestamps and the factory access check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "orvik/cmp.pb.h"
#include "orvik/hardware.pb.h"
#include "orvik/quality.pb.h"
#include "orvik/system.pb.h"
#include "orvik/trigger.pb.h"
#include "parsers_text.hpp"
#include "proto/parsers.hpp"

namespace file_parsers_test {
namespace {

namespace ps = proto::parsers;
namespace sys = orvik::system;

// Names are trimmed, including Unicode spaces such as U+3000 and U+00A0, and then matched with
// case, so Eth0 is unknown. Similar names split finely: enp4s0 is wired, enp0s20u1 is USB,
// enx001122334455 is cellular and enp3s0 is unknown. A shortened prefix such as dock or wl is not
// enough.
TEST(Parsers, NetworkKindFromInterfaceName) {
  const struct {
    const char* name;
    sys::NetworkKind kind;
  } cases[] = {
      {"lo", sys::LOOPBACK},     {"lo0", sys::LOOPBACK},  {"wlan0", sys::WIRELESS},   {"wlp2s0", sys::WIRELESS},
      {"eth0", sys::ETHERNET},   {"enp4s0", sys::ETHERNET}, {"enp0s20u1", sys::USB},  {"usb0", sys::USB},
      {"enx001122334455", sys::CELLULAR}, {"docker0", sys::DOCKER}, {"dock", sys::UNKNOWN},
      {"enp3s0", sys::UNKNOWN},  {"br0", sys::UNKNOWN},   {"wl", sys::UNKNOWN},       {"", sys::UNKNOWN},
      {" eth1 ", sys::ETHERNET}, {"e", sys::UNKNOWN},     {"wlan", sys::WIRELESS},    {"Eth0", sys::UNKNOWN},
      {"docker", sys::DOCKER},   {"\u3000lo\u00a0", sys::LOOPBACK},
  };
  // The quotes make blanks around a failing name visible in the output.
  for (const auto& c : cases) EXPECT_EQ(ps::network_kind_from_name(c.name), c.kind) << '"' << c.name << '"';
}

// Model text is trimmed and compared without case, and the whole text must match: X5R1X is not
// X5R1. Arm text that is not recognised falls back to X6P1, box text to QV7, so neither parser
// reports an error.
TEST(Parsers, ArmAndBoxModelCodes) {
  const struct {
    const char* text;
    sys::ArmModel model;
  } arms[] = {{" x5r1 ", sys::X5R1}, {"qv7-q4", sys::X6Q1}, {"X6Q1", sys::X6Q1}, {"x5q1", sys::X5Q1},
              {"X6P1", sys::X6P1},   {"QV7", sys::X6P1},    {"", sys::X6P1},     {"X5R1X", sys::X6P1},
              {"\tQV7-Q4\n", sys::X6Q1}};
  for (const auto& c : arms) EXPECT_EQ(ps::arm_model_from_text(c.text), c.model) << '"' << c.text << '"';
  // Going from number to text and back must return the same number. X6Q1 has two accepted
  // spellings, and the writer uses QV7-Q4.
  for (const int model : {0, 1, 11, 51})
    EXPECT_EQ(ps::arm_model_from_text(ps::arm_model_text(model)), model) << ps::arm_model_text(model);
  EXPECT_EQ(ps::arm_model_text(0), "QV7");
  EXPECT_EQ(ps::arm_model_text(1), "QV7-Q4");
  EXPECT_EQ(ps::arm_model_text(11), "X5Q1");
  EXPECT_EQ(ps::arm_model_text(51), "X5R1");
  // Number 2 has no text of its own and gets that of model 0, so it would read back as 0.
  EXPECT_EQ(ps::arm_model_text(2), "QV7");

  EXPECT_EQ(ps::box_model_from_text("qz7"), sys::QZ7);
  EXPECT_EQ(ps::box_model_from_text(" QZ7 "), sys::QZ7);
  // Text after the code, as in "QZ7 x", spoils the match; only surrounding blanks are ignored.
  for (const char* other : {"QV7", "AB1", "QZ8", "", "QZ7 x"}) EXPECT_EQ(ps::box_model_from_text(other), sys::QV7);
  EXPECT_EQ(ps::box_model_text(10), "QZ7");
  EXPECT_EQ(ps::box_model_text(0), "QV7");
  EXPECT_EQ(ps::box_model_text(5), "QV7");
}

// Symbols and words are accepted in either case after trimming. Whatever is not recognised means
// EQ, as does empty text, so "< =" and "less" do not become LTE or LT, and "=>" is not a spelling
// of GTE.
TEST(Parsers, RelationFromText) {
  using namespace orvik::cmp;
  const struct {
    const char* text;
    Relation relation;
  } cases[] = {
      {" GTE ", GTE}, {">=", GTE}, {"Ne", NEQ}, {"=>", EQ},  {"==", EQ},  {"=", EQ},   {"eq", EQ},  {"!=", NEQ},
      {"<>", NEQ},    {"~=", NEQ}, {"NEQ", NEQ}, {"<", LT},  {"lt", LT},  {"<=", LTE}, {"Le", LTE}, {"lte", LTE},
      {">", GT},      {"gt", GT},  {"GE", GTE}, {"", EQ},    {"< =", EQ}, {"less", EQ},
  };
  for (const auto& c : cases) EXPECT_EQ(ps::relation_from_text(c.text), c.relation) << '"' << c.text << '"';
}

// Builds a condition with the given number of pressed entries on pins 0, 1 and so on, an optional
// button on pin 1, and an optional status given as state and time. std::nullopt leaves the status
// absent, whereas a pair of zeros makes it present with default values; the order test needs both.
orvik::trigger::Condition condition(int pressed, bool button, std::optional<std::pair<int, unsigned>> status) {
  orvik::trigger::Condition c;
  for (int n = 0; n < pressed; ++n) {
    auto* b = c.add_pressed();
    b->set_device(orvik::io::ROBOT_BTN);
    b->set_pin(static_cast<unsigned>(n));
  }
  if (button) c.mutable_button()->set_pin(1);
  if (status) {
    c.mutable_status()->set_state(static_cast<orvik::io::ButtonState>(status->first));
    c.mutable_status()->set_time(status->second);
  }
  return c;
}

// The order is reversed: strong_ordering::less means "sorts first" and goes to the condition with
// the larger key. Weight decides before the other keys, so two pressed entries come ahead of one.
TEST(Parsers, ConditionOrderIsDescendingByKey) {
  const auto two = condition(2, false, std::nullopt);
  const auto one = condition(1, false, std::nullopt);
  const auto button_and_status = condition(0, true, std::pair{1, 0u});
  const auto button_only = condition(0, true, std::nullopt);
  const auto neither = condition(0, false, std::nullopt);
  const auto zero_status = condition(0, false, std::pair{0, 0u});

  EXPECT_EQ(ps::compare(two, one), std::strong_ordering::less);
  EXPECT_EQ(ps::compare(one, two), std::strong_ordering::greater);
  EXPECT_EQ(ps::compare(button_and_status, button_only), std::strong_ordering::less);
  // A button without status adds no weight, but a present button sorts before an absent one.
  EXPECT_EQ(ps::compare(button_only, neither), std::strong_ordering::less);
  // A present status with zero state and time ranks the same as no status, so equal here does not
  // mean that the messages are identical.
  EXPECT_EQ(ps::compare(neither, zero_status), std::strong_ordering::equal);
  EXPECT_EQ(ps::compare(two, two), std::strong_ordering::equal);

  // The status time, then the state, then the button, then the pressed list decide.
  EXPECT_EQ(ps::compare(condition(0, true, std::pair{0, 9u}), condition(0, true, std::pair{3, 2u})), std::strong_ordering::less);
  // Both times are 2, so the state decides and 3 goes before 1. In the check above, time 9 wins
  // over time 2 although its state is the lower one.
  EXPECT_EQ(ps::compare(condition(0, true, std::pair{3, 2u}), condition(0, true, std::pair{1, 2u})), std::strong_ordering::less);
  auto flange = condition(0, true, std::nullopt);
  flange.mutable_button()->set_device(orvik::io::FLANGE);
  // Both buttons are on pin 1 and differ only in the device, so the device number settles it,
  // again with the larger one first.
  EXPECT_EQ(ps::compare(flange, button_only), std::strong_ordering::less);
  auto high_pin = condition(1, false, std::nullopt);
  high_pin.mutable_pressed(0)->set_pin(5);
  // With equal weight and neither status nor button, the pressed entries are compared: pin 5 goes
  // before pin 0.
  EXPECT_EQ(ps::compare(high_pin, one), std::strong_ordering::less);

  std::vector<orvik::trigger::Condition> table{neither, one, button_and_status, two, button_only};
  // std::sort does not keep the order of equal elements, but no two of these five compare equal,
  // so the result is fully determined. ConditionLess has to be a strict weak ordering for this
  // call to be valid.
  std::sort(table.begin(), table.end(), ps::ConditionLess{});
  // Weight 2, then the two of weight 1 (the status state 1 before none), then a button before nothing.
  EXPECT_EQ(table[0].pressed_size(), 2);
  EXPECT_TRUE(table[1].has_status());
  EXPECT_EQ(table[2].pressed_size(), 1);
  EXPECT_TRUE(table[3].has_button());
  EXPECT_FALSE(table[4].has_button());
}


TEST(Timestamps, ConversionsAndRange) {
  using namespace std::chrono;
  const auto t = proto::timestamp::timestamp2chrono(1'700'000'000, 123'456'789);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->time_since_epoch(), seconds(1'700'000'000) + nanoseconds(123'456'789));
  EXPECT_EQ(proto::timestamp::chrono2timestamp(*t), (std::pair<std::int64_t, std::int32_t>{1'700'000'000, 123'456'789}));

  // Nanoseconds count forward from the second, also before the epoch: -1 s plus 500,000,000 ns is
  // half a second before it. Converting back must round the seconds down; truncating would give 0
  // and -500,000,000, a pair that timestamp2chrono refuses.
  const auto before = proto::timestamp::timestamp2chrono(-1, 500'000'000);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->time_since_epoch(), -milliseconds(500));
  EXPECT_EQ(proto::timestamp::chrono2timestamp(*before), (std::pair<std::int64_t, std::int32_t>{-1, 500'000'000}));

  // The nanosecond part must lie between 0 and 999,999,999; a full second is not carried over.
  EXPECT_FALSE(proto::timestamp::timestamp2chrono(0, 1'000'000'000).has_value());
  EXPECT_FALSE(proto::timestamp::timestamp2chrono(0, -1).has_value());
  EXPECT_FALSE(proto::timestamp::timestamp2chrono(std::numeric_limits<std::int64_t>::max(), 0).has_value());
  // Time points hold nanoseconds in 64 signed bits, which end near 9,223,372,036 s. 9,300,000,000
  // is therefore out of range and 9,200,000,000 still fits.
  EXPECT_FALSE(proto::timestamp::timestamp2chrono(9'300'000'000, 0).has_value());
  EXPECT_TRUE(proto::timestamp::timestamp2chrono(9'200'000'000, 0).has_value());

  const auto now = proto::timestamp::now();
  const auto [s, ns] = proto::timestamp::chrono2timestamp(now);
  // Needs a host clock set later than September 2020.
  EXPECT_GT(s, 1'600'000'000);
  // The comparison is exact, so splitting the current time into two parts must lose nothing.
  EXPECT_EQ(proto::timestamp::timestamp2chrono(s, ns), now);
}

TEST(Auth, VerifiesHmacSha1OfTheMessage) {
  const ps::AuthSettings settings{"Qk4mZ8rT2v"};
  orvik::quality::Auth auth;
  auth.set_time("1700000000");
  auth.set_auth("cb73c1ae3f12bb9c688603d3f0ed48ff415c1915");
  EXPECT_TRUE(ps::verify(auth, settings));
  // The hex digits are accepted in either case.
  auth.set_auth("CB73C1AE3F12BB9C688603D3F0ED48FF415C1915");
  EXPECT_TRUE(ps::verify(auth, settings));

  // The digest has to be exactly 40 hex digits. A correct digest followed by more digits is
  // refused too, so matching a prefix is not enough.
  const char* bad[] = {
      "cb73c1ae3f12bb9c688603d3f0ed48ff415c191",    // 39 digits
      "cb73c1ae3f12bb9c688603d3f0ed48ff415c19150",  // 41 digits
      "cb73c1ae3f12bb9c688603d3f0ed48ff415c191g",   // 40 characters, one not a digit
      "cb73c1ae3f12bb9c688603d3f0ed48ff415c1914",   // one bit off
      "cb73c1ae3f12bb9c688603d3f0ed48ff415c1915cb73",
      "",
  };
  for (const char* a : bad) {
    auth.set_auth(a);
    EXPECT_FALSE(ps::verify(auth, settings)) << a;
  }
  // The good digest is put back first, so the changed time alone makes the next check fail.
  auth.set_auth("cb73c1ae3f12bb9c688603d3f0ed48ff415c1915");
  auth.set_time("1700000001");
  EXPECT_FALSE(ps::verify(auth, settings));
  EXPECT_FALSE(ps::verify(auth, ps::AuthSettings{"other text"}));

  // An unset time takes part as empty text and has a digest of its own; it is not rejected as
  // missing.
  orvik::quality::Auth empty_time;
  empty_time.set_auth("04c49a61ac6025948a22128bfa8773cdc54b8f0a");
  EXPECT_TRUE(ps::verify(empty_time, settings));
}

// The setting is read anew on each from_env call. The first check needs the variable to be unset,
// and the test removes it at the end so that later tests in the process see the default again.
TEST(Auth, MessageIsASetting) {
  EXPECT_EQ(ps::AuthSettings::from_env().message.size(), 10u);
  ::setenv("ORVIK_QUALITY_AUTH_MESSAGE", "abcdefghij", 1);
  EXPECT_EQ(ps::AuthSettings::from_env().message, "abcdefghij");
  ::unsetenv("ORVIK_QUALITY_AUTH_MESSAGE");
}

TEST(Text, TrimAndUtf8) {
  // Blanks are removed at both ends, multi-byte ones as whole characters, while the one between x
  // and y stays.
  EXPECT_EQ(proto::text::trim(" \t\u00a0\u2003x y\u3000\n"), "x y");
  EXPECT_EQ(proto::text::trim("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(proto::text::trim("   "), "");
  // Trimming must cope with bytes that are not UTF-8: 0xff is kept and the blank after it still
  // goes.
  EXPECT_EQ(proto::text::trim("\xff "), "\xff");
  EXPECT_TRUE(proto::text::is_utf8("r1|\u00e9\U0001F600"));
  // In turn: a byte that cannot occur in UTF-8, an overlong zero, a surrogate (U+D800), a value
  // above U+10FFFF, and a three-byte character cut short.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_FALSE(proto::text::is_utf8(bad)) << bad;
}

}  // namespace
}  // namespace file_parsers_test
