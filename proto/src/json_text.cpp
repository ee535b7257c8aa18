/*
 * Converts between text and the numbers and timestamps that JSON strings carry, keeping no state
 * between calls. The parsers hold the whole input to a grammar and return nullptr or a fixed error
 * text, so their outputs count only after nullptr. parse_float rewrites accepted text for
 * std::from_chars and passes it through decimal_to_double, which tells overflow from underflow. In
 * the other direction, shortest digits come from a quick test for short decimals, with fmt's
 * Dragonbox as the general way. The timestamp functions share day-number arithmetic whose year
 * begins in March.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

namespace orvik_proto::json::text {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must be given in lower case already.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years run from March here, so a leap day falls at the end of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well: y = -1 gives era -1 and year 399 within it, which
  // keeps yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The 153 term counts the days before a month since 1 March: April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365; without that, the last days of a long
  // era would land in the following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of days_from_civil: doy 31 gives mp 1, which is April, and the next
  // line then gives day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: January and February go back to the following calendar year.
  y += m <= 2;
}

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

}  // namespace

namespace {

// Values that at most eight decimals write exactly, as typed parameters and targets mostly are,
// skip the general algorithm. Let j <= 8 be the fewest decimals that write v (read back, they give
// v) and m the digits: below 10^15 the rounding interval of v, scaled by 10^j, is narrower than
// 0.22, so m is the one integer in it, the nearest to v * 10^j, and the shortest form of v. Then
// M = m * 10^(8-j) is the nearest integer to v * 10^8 and reads back as v: so round(v * 10^8),
// checked by one exact division (the quotient of two exact doubles is correctly rounded, as reading
// the text back is), gives m with its trailing zeros. Otherwise no such j exists.
bool short_decimal(double v, std::uint64_t& sig, int& exp) noexcept {
  const double y = v * 1e8;
  if (!(y < 1e15)) return false;
  // At 2^52 a double has no fraction bits left, so the addition rounds and the subtraction
  // recovers the integer. This needs strict floating-point evaluation; a build that may
  // reassociate could cancel the pair.
  const double r = (y + 0x1p52) - 0x1p52;  // nearest integer (y < 2^52), without a library call
  // Cheap refusal first: M lies within a few units in the last place of y.
  if (std::fabs(y - r) > y * 0x1p-50 || r == 0 || r / 1e8 != v) return false;
  sig = static_cast<std::uint64_t>(r);
  exp = -8;
  return true;
}

// Divides by 10^8, 10^4 and 10^2 first, so few divisions are left for the loop. `sig` must not be
// zero, or the loop would never end. For 0.25, short_decimal gives 25000000 and -8, which becomes
// 2500 and -4, then 25 and -2.
void strip_zeros(std::uint64_t& sig, int& exp) noexcept {
  if (sig % 100000000 == 0) {
    sig /= 100000000;
    exp += 8;
  }
  if (sig % 10000 == 0) {
    sig /= 10000;
    exp += 4;
  }
  if (sig % 100 == 0) {
    sig /= 100;
    exp += 2;
  }
  while (sig % 10 == 0) {
    sig /= 10;
    ++exp;
  }
}

template <class F>
void shortest_impl(F v, std::uint64_t& sig, int& exp) noexcept {
  // The quick path is for double only; its exactness argument is about double's precision.
  if constexpr (std::is_same_v<F, double>)
    if (short_decimal(v, sig, exp)) {
      strip_zeros(sig, exp);
      return;
    }
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  sig = dec.significand;
  exp = dec.exponent;
  strip_zeros(sig, exp);
}

template <class F>
int shortest_digits_impl(F v, char* digits, int& point) {
  std::uint64_t sig;
  int exp;
  // std::fabs keeps the type of its argument, so a float gets the shortest digits that identify a
  // float, not the longer ones of the widened double.
  shortest_impl(std::fabs(v), sig, exp);
  // A 64-bit integer has at most 20 digits, so the caller's buffer needs 20 bytes and to_chars
  // cannot run out of room. No terminator is written.
  const auto r = std::to_chars(digits, digits + 20, sig);
  const int n = static_cast<int>(r.ptr - digits);
  // For 1500 the significand is 15 and the exponent 2, so point is 2 + 2 = 4, meaning 0.15e4.
  point = n + exp;
  return n;
}

}  // namespace

void shortest_decimal(double v, std::uint64_t& significand, int& exponent) noexcept {
  shortest_impl(v, significand, exponent);
}
void shortest_decimal(float v, std::uint64_t& significand, int& exponent) noexcept {
  shortest_impl(v, significand, exponent);
}

int shortest_digits(double v, char* digits, int& point) { return shortest_digits_impl(v, digits, point); }
int shortest_digits(float v, char* digits, int& point) { return shortest_digits_impl(v, digits, point); }

// Only one of neg_out and pos_out is written on success, and `negative` says which. With `min` at
// zero or above, a minus sign is reported as an invalid digit.
const char* parse_integer(std::string_view s, std::int64_t min, std::uint64_t max, std::int64_t& neg_out,
                          std::uint64_t& pos_out, bool& negative) {
  if (s.empty()) return "cannot parse integer from empty string";
  std::size_t i = 0;
  negative = false;
  if (s[0] == '+') {
    i = 1;
  } else if (s[0] == '-' && min < 0) {
    negative = true;
    i = 1;
  }
  if (i == s.size()) return "invalid digit found in string";
  // The magnitude allowed below zero. Adding 1 before negating avoids overflow at the int64
  // minimum: -(min + 1) is 2^63 - 1, and the final 1 is added as unsigned.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : max;
  std::uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return "invalid digit found in string";
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, so acc cannot wrap. With limit 255, "256" arrives with acc 25 and
    // d 6: 25 > 249 / 10 = 24, an error; for "255" the bound is 25 and the digit is taken. The
    // limit must be at least 9, or limit - d would wrap.
    if (acc > (limit - d) / 10)
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    acc = acc * 10 + d;
  }
  // The magnitude 2^63 does not fit in an int64 and cannot be negated as one, so it maps straight
  // to the minimum.
  if (negative)
    neg_out = acc == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(acc);
  else
    pos_out = acc;
  return nullptr;
}

double decimal_to_double(const char* begin, const char* end, bool& overflow) {
  overflow = false;
  const bool negative = begin != end && *begin == '-';
  double d = 0.0;
  const auto res = std::from_chars(begin, end, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude of the text.
    const char* q = begin + (negative || (begin != end && *begin == '+'));
    // Ends as the place of the decimal point relative to the first non-zero digit: 123.4 gives 3,
    // 0.001 gives -2.
    long magnitude = 0;
    while (q != end && *q == '0') ++q;
    if (q != end && is_digit(*q)) {
      while (q != end && is_digit(*q)) ++q, ++magnitude;
      if (q != end && *q == '.') ++q;
    } else if (q != end && *q == '.') {
      ++q;
      while (q != end && *q == '0') ++q, --magnitude;
    }
    while (q != end && (is_digit(*q) || *q == '.')) ++q;
    long exp = 0;
    if (q != end && (*q == 'e' || *q == 'E')) {
      ++q;
      bool en = false;
      if (q != end && (*q == '+' || *q == '-')) en = *q++ == '-';
      while (q != end && is_digit(*q)) {
        // Stops growing once it has passed a million, so an exponent of any length cannot
        // overflow; the sign of the sum below is all that matters.
        if (exp < 1000000) exp = exp * 10 + (*q - '0');
        ++q;
      }
      if (en) exp = -exp;
    }
    // "1e400" gives 1 + 400 and is an overflow; "0.001e-400" gives -2 - 400 and becomes a zero
    // that keeps its sign.
    if (magnitude + exp > 0) {
      overflow = true;
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  if (std::isinf(d)) overflow = true;
  return d;
}

const char* parse_float(std::string_view s, double& out) {
  if (s.empty()) return "cannot parse float from empty string";
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  // The sign is taken off first, so the words and the digit grammar below need no signed variants.
  const std::string_view body = s.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return nullptr;
  }
  if (iequals(body, "nan")) {
    out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return nullptr;
  }
  // digits [. digits] [e [sign] digits], one mantissa digit at least
  std::size_t k = 0, mantissa_digits = 0;
  while (k < body.size() && is_digit(body[k])) ++k, ++mantissa_digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) ++k, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return "invalid float literal";
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < body.size() && is_digit(body[k])) ++k, ++exp_digits;
    if (exp_digits == 0) return "invalid float literal";
  }
  // The whole text must be used up here, since decimal_to_double does not report where from_chars
  // stopped.
  if (k != body.size()) return "invalid float literal";
  // from_chars wants digits on both sides of the point; normalise "1." and ".5".
  std::string norm;
  norm.reserve(body.size() + 3);
  // Only a minus is put back, because from_chars accepts no leading plus.
  if (negative) norm.push_back('-');
  if (body[0] == '.') norm.push_back('0');
  for (std::size_t j = 0; j < body.size(); ++j) {
    norm.push_back(body[j]);
    // Also covers a point before an exponent: "1.e5" becomes "1.0e5".
    if (body[j] == '.' && (j + 1 == body.size() || !is_digit(body[j + 1]))) norm.push_back('0');
  }
  // The flag is dropped: text too large for a double yields infinity and counts as a success.
  bool overflow;
  out = decimal_to_double(norm.data(), norm.data() + norm.size(), overflow);
  return nullptr;
}

const char* format_timestamp(std::int64_t seconds, std::int32_t nanos, std::string& out) {
  if (nanos < 0) return "out of range integral type conversion attempted";
  if (nanos > 999'999'999) return "invalid or out-of-range datetime";
  // Rounds down to whole days; adding 1 before negating keeps the int64 minimum from overflowing.
  // For -1 second this gives day -1 and, below, second 86399: 1969-12-31T23:59:59.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-(seconds + 1)) / 86400) - 1;
  // Not seconds - days * 86400: near the ends of the int64 range that product overflows.
  const std::int64_t secs_of_day = seconds % 86400 < 0 ? seconds % 86400 + 86400 : seconds % 86400;
  std::int64_t y;
  unsigned m, d;
  if (days < days_from_civil(kMinYear, 1, 1) || days > days_from_civil(kMaxYear, 12, 31))
    return "invalid or out-of-range datetime";
  civil_from_days(days, y, m, d);
  // Years outside four digits carry a sign, as in +10000 or -0001.
  if (y >= 0 && y <= 9999)
    fmt::format_to(std::back_inserter(out), "{:04}", y);
  else
    fmt::format_to(std::back_inserter(out), "{:+05}", y);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", m, d, secs_of_day / 3600,
                 (secs_of_day / 60) % 60, secs_of_day % 60);
  // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 500000000 gives .500, 1500
  // gives .000001500.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    else
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
  out += "+00:00";
  return nullptr;
}

const char* parse_timestamp(std::string_view s, std::int64_t& seconds, std::int32_t& nanos) {
  static constexpr const char* kShort = "premature end of input";
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kRange = "input is out of range";
  std::size_t i = 0;
  // Both helpers advance the shared index `i` and return nullptr on success, so the || chain below
  // reads left to right and stops at the first error.
  auto digits = [&](int n, unsigned& v) -> const char* {
    v = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) return kShort;
      if (!is_digit(s[i])) return kInvalid;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return nullptr;
  };
  auto expect = [&](auto pred) -> const char* {
    if (i >= s.size()) return kShort;
    if (!pred(s[i])) return kInvalid;
    ++i;
    return nullptr;
  };
  auto is = [](char want) { return [want](char c) { return c == want; }; };
  unsigned year, month, day, hour, minute, second;
  const char* e;
  if ((e = digits(4, year)) || (e = expect(is('-'))) || (e = digits(2, month)) || (e = expect(is('-'))) ||
      (e = digits(2, day)) || (e = expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) ||
      (e = digits(2, hour)) || (e = expect(is(':'))) || (e = digits(2, minute)) || (e = expect(is(':'))) ||
      (e = digits(2, second)))
    return e;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the ninth are checked but dropped, so the fraction is cut off, not rounded.
      if (n < 9) frac = frac * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return i >= s.size() ? kShort : kInvalid;
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  // An offset is required; a local time without one is an error.
  if (i >= s.size()) return kShort;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool neg = s[i] == '-';
    ++i;
    unsigned oh, om;
    if ((e = digits(2, oh)) || (e = expect(is(':'))) || (e = digits(2, om))) return e;
    if (oh > 23 || om > 59) return kRange;
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (neg) offset = -offset;
  } else {
    return kInvalid;
  }
  if (i != s.size()) return "trailing input";
  // Runs after the syntax checks, so trailing input is reported before a bad date. The month test
  // must precede days_in_month, which uses the month as an array index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return kRange;
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00. Second 60 is accepted and counts
  // as the first second of the next minute.
  seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  nanos = static_cast<std::int32_t>(frac);
  return nullptr;
}

}  // namespace orvik_proto::json::text
