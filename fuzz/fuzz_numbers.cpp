// Number conversions against the standard library: a JSON number literal reads as the double
// std::from_chars gives for it, and every finite double or float is written in a form that reads
// back to the same value, with as few significant digits as std::to_chars needs.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_checks.hpp"
#include "proto/json.hpp"

namespace {

namespace json = orvik_proto::json;

using fuzz::check;

// Significant digits of a decimal text (sign, point, exponent and leading/trailing zeros aside).
std::size_t significant_digits(std::string_view s) {
  if (const auto e = s.find_first_of("eE"); e != std::string_view::npos) s = s.substr(0, e);
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d.push_back(c);
  const auto first = d.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  const auto last = d.find_last_not_of('0');
  return last - first + 1;
}

template <class T>
void written_reads_back(T v) {
  std::string out;
  if constexpr (sizeof(T) == 8)
    json::Writer::append_double(out, v);
  else
    json::Writer::append_float(out, v);
  T back{};
  const auto r = std::from_chars(out.data(), out.data() + out.size(), back);
  check(r.ec == std::errc() && r.ptr == out.data() + out.size());
  check(std::memcmp(&back, &v, sizeof(T)) == 0);
  char shortest[64];
  const auto s = std::to_chars(shortest, shortest + sizeof(shortest), v);
  check(significant_digits(out) <= significant_digits(std::string_view(shortest, s.ptr)));
}

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == sizeof(double) + 1 && data[0] == 'D') {
    double v;
    std::memcpy(&v, data + 1, sizeof v);
    if (v - v == 0) written_reads_back(v);
    return 0;
  }
  if (size == sizeof(float) + 1 && data[0] == 'F') {
    float v;
    std::memcpy(&v, data + 1, sizeof v);
    if (v - v == 0) written_reads_back(v);
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v || v->type() != json::Type::Number) return 0;
  while (!text.empty() && json_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && json_blank(text.back())) text.remove_suffix(1);
  const json::Number& n = v->as_number();
  if (n.kind != json::Number::Kind::Float) return 0;
  double expected = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
  check(r.ptr == text.data() + text.size());
  if (r.ec == std::errc()) check(std::memcmp(&expected, &n.f, sizeof expected) == 0);
  return 0;
}
