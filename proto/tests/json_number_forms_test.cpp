// The writer's double and float forms against the shortest round-trip digits of std::to_chars,
// over values that exercise both the short-decimal path and the general one.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proto/json.hpp"

namespace file_json_number_forms_test {
namespace {

using orvik_proto::json::Writer;

// The expected form, laid out from the digits and exponent of std::to_chars's shortest
// scientific text: plain notation when lo < exp10 + 1 <= hi, integral values with ".0".
template <class F>
std::string expected_form(F v, int lo, int hi) {
  if (!std::isfinite(v)) return "null";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  const int kk = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  if (kk > lo && kk <= hi) {
    if (kk >= n) {
      out.append(digits).append(static_cast<std::size_t>(kk - n), '0').append(".0");
    } else if (kk > 0) {
      out.append(digits, 0, static_cast<std::size_t>(kk)).append(".").append(digits, static_cast<std::size_t>(kk));
    } else {
      out.append("0.").append(static_cast<std::size_t>(-kk), '0').append(digits);
    }
    return out;
  }
  out += digits[0];
  if (n > 1) out.append(".").append(digits, 1);
  out.append("e").append(std::to_string(kk - 1));
  return out;
}

std::string written(double v) {
  std::string s;
  Writer::append_double(s, v);
  return s;
}

std::string written(float v) {
  std::string s;
  Writer::append_float(s, v);
  return s;
}

std::vector<double> sample_doubles() {
  std::vector<double> values;
  std::mt19937_64 rng{20240611};
  // Short decimals as typed: up to 15 significant digits at every scale the plain form covers.
  for (int i = 0; i < 40000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 15);
    const std::uint64_t mantissa = rng() % static_cast<std::uint64_t>(std::pow(10.0, digits));
    const int exp = -static_cast<int>(rng() % 24) + static_cast<int>(rng() % 8);
    values.push_back(std::strtod((std::to_string(mantissa) + "e" + std::to_string(exp)).c_str(), nullptr));
  }
  // Arbitrary bit patterns, mostly of 17 digits.
  for (int i = 0; i < 40000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  // Random values of the magnitudes robots use.
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  for (int i = 0; i < 20000; ++i) values.push_back(u(rng));
  // Powers of two and ten and their neighbours, where rounding intervals are lopsided or the
  // shortest form changes its number of digits.
  for (int p = -1074; p <= 1023; ++p) values.push_back(std::ldexp(1.0, p));
  for (int p = -30; p <= 30; ++p) {
    const double t = std::strtod(("1e" + std::to_string(p)).c_str(), nullptr);
    double lo = t, hi = t;
    for (int k = 0; k < 4; ++k) {
      values.push_back(lo);
      values.push_back(hi);
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
    }
  }
  for (const double v : {999999999999999.9, 999999999999999.0, 1e15 - 1, 123456789012345.6, 0.1 + 0.2, 1.0 / 3,
                          2.0 / 3, 5e-324, 2.2250738585072014e-308, 4503599627370495.5, 9007199254740993.0})
    values.push_back(v);
  return values;
}

TEST(JsonNumberForms, DoublesAreShortestAndLaidOut) {
  int mismatches = 0;
  for (const double v : sample_doubles()) {
    for (const double s : {v, -v}) {
      const std::string want = expected_form(s, -5, 16);
      const std::string got = written(s);
      if (got != want && ++mismatches <= 10) ADD_FAILURE() << "bits of value: " << std::hexfloat << s << " wrote " << got << ", expected " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonNumberForms, FloatsAreShortestAndLaidOut) {
  std::mt19937 rng{7};
  int mismatches = 0;
  for (int i = 0; i < 50000; ++i) {
    const std::uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    const std::string want = expected_form(v, -6, 13);
    const std::string got = written(v);
    if (got != want && ++mismatches <= 10) ADD_FAILURE() << std::hexfloat << v << " wrote " << got << ", expected " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonNumberForms, WriterPlacesNumbersAfterSeparators) {
  std::string out = "x";
  Writer w(out);
  w.begin_array();
  w.number(0.5);
  w.number(-1e-7);
  w.number_f32(0.1f);
  w.number(std::int64_t{-3});
  w.number(std::uint64_t{18446744073709551615ull});
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.end_array();
  EXPECT_EQ(out, "x[0.5,-1e-7,0.1,-3,18446744073709551615,null]");
}

}  // namespace
}  // namespace file_json_number_forms_test
