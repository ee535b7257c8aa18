#pragma once
// Conversions of JSON string contents: numbers given as text, RFC 3339 timestamps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik_proto::json::text {

/// Integer text: optional sign (minus only when `min` < 0) and decimal digits, nothing else.
/// Returns nullptr and the value, or the error text.
const char* parse_integer(std::string_view s, std::int64_t min, std::uint64_t max, std::int64_t& neg_out,
                          std::uint64_t& pos_out, bool& negative);

/// Floating-point text: optional sign, digits with optional point and fraction (one digit at
/// least) and optional exponent, or nan / inf / infinity in any letter case.
/// Returns nullptr and the value, or the error text.
const char* parse_float(std::string_view s, double& out);

/// Decimal text of a JSON number literal or of a validated float text, to double; too large
/// values become infinities (flagged), too small ones zero.
double decimal_to_double(const char* begin, const char* end, bool& overflow);

/// Shortest round-trip decimal digits of a finite, non-zero |v|: writes the digits (no sign, no
/// trailing zeros) and returns their count; `point` is the decimal exponent + 1 (v = 0.DIGITS e point).
int shortest_digits(double v, char* digits, int& point);
int shortest_digits(float v, char* digits, int& point);
/// The same as a significand without trailing zeros and a decimal exponent: |v| = significand * 10^exponent.
/// `v` is finite and greater than zero.
void shortest_decimal(double v, std::uint64_t& significand, int& exponent) noexcept;
void shortest_decimal(float v, std::uint64_t& significand, int& exponent) noexcept;

/// Most bytes write_double and write_float write.
inline constexpr std::size_t kNumberRoom = 48;
/// The writer's number forms (see json::Writer::number) written at `p`; returns the new end.
/// Defined with the writer.
char* write_double(char* p, double v) noexcept;
char* write_float(char* p, float v) noexcept;

/// Appends seconds and nanoseconds since the epoch as RFC 3339 UTC text with "+00:00".
/// Returns nullptr, or the error text.
const char* format_timestamp(std::int64_t seconds, std::int32_t nanos, std::string& out);

/// Parses RFC 3339 date and time text with any offset. Returns nullptr, or the error text.
const char* parse_timestamp(std::string_view s, std::int64_t& seconds, std::int32_t& nanos);

}  // namespace orvik_proto::json::text
