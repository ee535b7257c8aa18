/*
 * Turns short texts into enumeration values and back, orders trigger conditions, checks message
 * authentication codes and converts timestamps. The text readers trim white space first and answer
 * unknown input with a fallback value instead of an error. Where input can be rejected, verify
 * returns false and timestamp2chrono returns nothing. Settings for verify are passed in by the
 * caller, usually built beforehand by from_env.
 */
#include "proto/parsers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "orvik/cmp.pb.h"
#include "orvik/hardware.pb.h"
#include "orvik/quality.pb.h"
#include "orvik/system.pb.h"
#include "orvik/trigger.pb.h"
#include "parsers_text.hpp"

namespace proto::parsers {
namespace {

// True when `text` equals the upper-case `code` once its ASCII letters are upper-cased.
bool upper_equals(std::string_view text, std::string_view code) noexcept {
  // Only `text` is folded; `code` is compared as it stands, so a lower-case letter in it could
  // never match.
  if (text.size() != code.size()) return false;
  for (std::size_t n = 0; n < text.size(); ++n) {
    const char c = (text[n] >= 'a' && text[n] <= 'z') ? static_cast<char>(text[n] - 'a' + 'A') : text[n];
    if (c != code[n]) return false;
  }
  return true;
}

// The parts of a ButtonIndex in comparison order.
std::tuple<std::int32_t, std::uint32_t> button_key(const orvik::io::ButtonIndex& b) noexcept {
  return {static_cast<std::int32_t>(b.device()), b.pin()};
}

// Ascending comparison of the order key of one condition with another's.
std::strong_ordering key_compare(const orvik::trigger::Condition& a, const orvik::trigger::Condition& b) noexcept {
  // The first key is the number of pressed buttons, plus one when both button and status are
  // present.
  const auto weight = [](const orvik::trigger::Condition& c) {
    return static_cast<std::uint64_t>(c.pressed_size()) + ((c.has_button() && c.has_status()) ? 1u : 0u);
  };
  if (const auto o = weight(a) <=> weight(b); o != 0) return o;
  // An absent status counts as time 0 and state 0, so it ties with a status holding zeros.
  const std::uint32_t time_a = a.has_status() ? a.status().time() : 0;
  const std::uint32_t time_b = b.has_status() ? b.status().time() : 0;
  if (const auto o = time_a <=> time_b; o != 0) return o;
  const std::int32_t state_a = a.has_status() ? static_cast<std::int32_t>(a.status().state()) : 0;
  const std::int32_t state_b = b.has_status() ? static_cast<std::int32_t>(b.status().state()) : 0;
  if (const auto o = state_a <=> state_b; o != 0) return o;
  // false orders before true, so a condition without a button is the lower one.
  if (const auto o = a.has_button() <=> b.has_button(); o != 0) return o;
  if (a.has_button()) {
    if (const auto o = button_key(a.button()) <=> button_key(b.button()); o != 0) return o;
  }
  const int n = std::min(a.pressed_size(), b.pressed_size());
  for (int i = 0; i < n; ++i) {
    if (const auto o = button_key(a.pressed(i)) <=> button_key(b.pressed(i)); o != 0) return o;
  }
  // Equal weights do not imply equal lengths: two pressed buttons weigh as much as one plus a
  // button with status. The length decides when the shorter list is a prefix of the other.
  return a.pressed_size() <=> b.pressed_size();
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kDefaultAuthMessage = "Qk4mZ8rT2v";
static_assert(kDefaultAuthMessage.size() == 10);

}  // namespace

orvik::system::NetworkKind network_kind_from_name(std::string_view raw) noexcept {
  using namespace orvik::system;
  // Only the prefix counts, so enp4s0 gives ETHERNET, enp0s20 gives USB, and enp3s0 matches
  // nothing and gives UNKNOWN.
  const std::string_view name = text::trim(raw);
  if (name.size() < 2) return UNKNOWN;
  if (name.starts_with("lo")) return LOOPBACK;
  if (name.starts_with("wlan")) return WIRELESS;
  // The prefixes below have at least three characters, so a two-character name cannot match them.
  if (name.size() == 2) return UNKNOWN;
  if (name.starts_with("eth")) return ETHERNET;
  if (name.starts_with("enx")) return CELLULAR;
  if (name.starts_with("docker")) return DOCKER;
  if (name.starts_with("usb")) return USB;
  if (name.starts_with("wlp")) return WIRELESS;
  if (name.starts_with("enp4")) return ETHERNET;
  if (name.starts_with("enp0")) return USB;
  return UNKNOWN;
}

orvik::system::ArmModel arm_model_from_text(std::string_view raw) noexcept {
  using namespace orvik::system;
  const std::string_view t = text::trim(raw);
  if (upper_equals(t, "X6P1")) return X6P1;
  if (upper_equals(t, "X6Q1")) return X6Q1;
  if (upper_equals(t, "X5Q1")) return X5Q1;
  if (upper_equals(t, "X5R1")) return X5R1;
  // A second spelling for X6Q1, the one arm_model_text writes for 1.
  if (upper_equals(t, "QV7-Q4")) return X6Q1;
  return X6P1;
}

std::string_view arm_model_text(int arm_model) noexcept {
  switch (arm_model) {
    case 1:
      return "QV7-Q4";
    case 11:
      return "X5Q1";
    case 51:
      return "X5R1";
    default:
      // This text matches no entry in arm_model_from_text, which reads it back as X6P1 through its
      // fallback.
      return "QV7";
  }
}

orvik::system::BoxModel box_model_from_text(std::string_view raw) noexcept {
  // Every text other than QZ7, including an empty one, gives QV7.
  return upper_equals(text::trim(raw), "QZ7") ? orvik::system::QZ7 : orvik::system::QV7;
}

std::string_view box_model_text(int box_model) noexcept { return box_model == 10 ? "QZ7" : "QV7"; }

orvik::cmp::Relation relation_from_text(std::string_view raw) noexcept {
  using namespace orvik::cmp;
  const std::string_view t = text::trim(raw);
  struct Entry {
    std::string_view text;
    Relation relation;
  };
  static constexpr Entry kTable[] = {
      {"==", EQ},  {"=", EQ},   {"eq", EQ},   {"!=", NEQ},  {"<>", NEQ}, {"~=", NEQ}, {"ne", NEQ},
      {"neq", NEQ}, {"<", LT},  {"lt", LT},   {"<=", LTE},  {"le", LTE}, {"lte", LTE}, {">", GT},
      {"gt", GT},  {">=", GTE}, {"ge", GTE},  {"gte", GTE},
  };
  // Case is ignored, so " GTE " gives GTE once trimmed; empty or unknown text falls through to EQ.
  for (const auto& e : kTable)
    if (text::iequals_ascii(t, e.text)) return e.relation;
  return EQ;
}

std::strong_ordering compare(const orvik::trigger::Condition& a, const orvik::trigger::Condition& b) noexcept {
  // The swapped arguments give descending order: a condition of weight 2 compares less than one of
  // weight 1, so an ascending sort puts it first.
  return key_compare(b, a);
}


AuthSettings AuthSettings::from_env() {
  AuthSettings s{std::string(kDefaultAuthMessage)};
  // A variable that is set but empty counts as unset and keeps the default.
  if (const char* m = std::getenv("ORVIK_QUALITY_AUTH_MESSAGE"); m != nullptr && *m != '\0') s.message = m;
  return s;
}

bool verify(const orvik::quality::Auth& auth, const AuthSettings& settings) {
  // Two hexadecimal digits per byte, exactly 20 bytes: any other text fails the check.
  const std::string& hex = auth.auth();
  std::array<unsigned char, 20> given{};
  // The length must be exactly 40 characters, which also keeps the indexing below in range.
  if (hex.size() != 2 * given.size()) return false;
  for (std::size_t n = 0; n < given.size(); ++n) {
    const int hi = hex_digit(hex[2 * n]);
    const int lo = hex_digit(hex[2 * n + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "3f" gives 3 and 15, so 63.
    given[n] = static_cast<unsigned char>(hi << 4 | lo);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // The text of the time field is the HMAC key, and the configured message is the data that is
  // signed.
  const std::string& key = auth.time();
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(settings.message.data()), settings.message.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != given.size())
    return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  return CRYPTO_memcmp(given.data(), mac.data(), given.size()) == 0;
}

}  // namespace proto::parsers

namespace proto::timestamp {

UtcTime now() noexcept {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<UtcTime> timestamp2chrono(std::int64_t seconds, std::int32_t nanos) noexcept {
  // Nanos count forward from the second even before 1970: -1.5 s is seconds -2 with nanos
  // 500000000.
  if (nanos < 0 || nanos >= 1'000'000'000) return std::nullopt;
  std::int64_t ns = 0;
  // Signed overflow would be undefined behaviour, so both steps are checked; 64-bit nanoseconds
  // reach only about 292 years either side of 1970.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(ns));
}

std::pair<std::int64_t, std::int32_t> chrono2timestamp(UtcTime t) noexcept {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative rest. For -1.5 s it
  // gives -1 and -500000000, corrected to -2 and 500000000.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::int32_t>(rest)};
}

}  // namespace proto::timestamp
