// Pull reader: one pass, no tree, exact syntax error texts.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "proto/json.hpp"

namespace orvik_proto::json {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Eight bytes as one little-endian word (byte 0 lowest).
inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v;
  // The copy keeps the load valid at any alignment; the caller must make sure that eight bytes are
  // readable at p.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// A digit byte has high nibble 3 and keeps it after adding 6: '5' is 0x35, then 0x3B, so the two
// nibbles combine to 0x33. ':' is 0x3A and becomes 0x40, which gives 0x34 and fails. A carry out
// of a byte needs 0xFA or more, and such a byte already fails on its own high nibble.
inline bool eight_digits(std::uint64_t v) noexcept {
  return ((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333;
}

// The value of eight decimal digits (first digit most significant).
inline std::uint32_t parse_eight_digits(std::uint64_t v) noexcept {
  constexpr std::uint64_t kMask = 0x000000FF000000FF;
  constexpr std::uint64_t kMul1 = 0x000F424000000064;  // 100 + (1000000 << 32)
  constexpr std::uint64_t kMul2 = 0x0000271000000001;  // 1 + (10000 << 32)
  v -= 0x3030303030303030;
  // Joins neighbours into two-digit numbers. For "12345678" bytes 0, 2, 4 and 6 now hold 12, 34,
  // 56 and 78; the odd bytes are leftovers that the masks below drop.
  v = (v * 10) + (v >> 8);
  // The upper 32 bits collect the weighted sum: 12 * 1000000 + 56 * 100 from the first product and
  // 34 * 10000 + 78 from the second, together 12345678.
  v = (((v & kMask) * kMul1) + (((v >> 16) & kMask) * kMul2)) >> 32;
  return static_cast<std::uint32_t>(v);
}

// ---- decimal to double, correctly rounded, for significands of up to 19 digits ----
// w * 10^q is rounded with one 64x128-bit product (the Eisel-Lemire method). The few inputs it
// cannot decide (subnormal or overflowing results, an inconclusive product) go to std::from_chars.

__extension__ typedef unsigned __int128 Uint128;

// The two halves of a 128-bit significand. Its binary exponent is not stored, because
// decimal_to_bits derives it from q.
struct Pow5 {
  std::uint64_t hi, lo;
};

// 5^27 is the largest power of five that fits in 64 bits, and pow5_significand builds the power in
// a 64-bit integer, so a wider range would overflow there.
constexpr int kMinPow5 = -27;
constexpr int kMaxPow5 = 27;

// 5^q as a 128-bit significand with its top bit set: exact for q >= 0; for q < 0 the quotient
// 2^b / 5^-q rounded up.
constexpr Pow5 pow5_significand(int q) {
  std::uint64_t five = 1;
  for (int k = 0; k < (q < 0 ? -q : q); ++k) five *= 5;
  const int bits = std::bit_width(five);
  Uint128 v = 0;
  if (q >= 0) {
    v = static_cast<Uint128>(five) << (128 - bits);
  } else {
    // floor(2^(bits + 127) / five) + 1, by long division.
    Uint128 rem = 0;
    // The dividend is a single one bit followed by zeros, so only the first step brings in a 1.
    // The leading quotient bits are zero, hence the shifts of v lose nothing. For q = -1 this
    // divides 2^130 by 5, whose quotient has exactly 128 bits.
    for (int i = bits + 127; i >= 0; --i) {
      rem = (rem << 1) | (i == bits + 127 ? 1 : 0);
      v <<= 1;
      if (rem >= five) {
        rem -= five;
        v |= 1;
      }
    }
    v += 1;
  }
  return {static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)};
}

constexpr std::array<Pow5, kMaxPow5 - kMinPow5 + 1> pow5_table() {
  std::array<Pow5, kMaxPow5 - kMinPow5 + 1> t{};
  for (int q = kMinPow5; q <= kMaxPow5; ++q) t[static_cast<std::size_t>(q - kMinPow5)] = pow5_significand(q);
  return t;
}

constexpr std::array<Pow5, kMaxPow5 - kMinPow5 + 1> kPow5 = pow5_table();

// Bits of the double nearest to w * 10^q (w != 0, kMinPow5 <= q <= kMaxPow5); false when
// undecided here.
bool decimal_to_bits(std::uint64_t w, int q, std::uint64_t& bits) noexcept {
  const int lz = std::countl_zero(w);
  // With the top bit of both factors set, the product has its leading one in bit 127 or 126, so
  // one test of the top bit of hi is enough to place the mantissa. A zero w would make this a
  // shift by 64, which is undefined.
  w <<= lz;
  const Pow5& p = kPow5[static_cast<std::size_t>(q - kMinPow5)];
  const Uint128 first = static_cast<Uint128>(w) * p.hi;
  std::uint64_t hi = static_cast<std::uint64_t>(first >> 64);
  std::uint64_t lo = static_cast<std::uint64_t>(first);
  if ((hi & 0x1FF) == 0x1FF) {  // the dropped bits might carry into the result: refine
    const std::uint64_t second_hi = static_cast<std::uint64_t>((static_cast<Uint128>(w) * p.lo) >> 64);
    lo += second_hi;
    // After the wrapping addition a sum smaller than the addend means a carry, which belongs in
    // the upper half.
    if (second_hi > lo) ++hi;
  }
  // The part of the product still left out could carry through a low half of all ones and change
  // hi, so the answer is not certain and the caller takes the slower route.
  if (lo == ~std::uint64_t{0}) return false;
  const int upper = static_cast<int>(hi >> 63);
  // Leaves 54 bits: the 53 of a double and one rounding bit. The shift is 9 when the top bit of hi
  // is clear and 10 when it is set.
  const int shift = upper + 64 - 52 - 3;
  std::uint64_t mantissa = hi >> shift;
  // 217706 / 65536 is about 3.3219, the binary logarithm of 10, so the shifted product is floor(q
  // * log2(10)): 9 for q = 3 and -4 for q = -1. The last term is the exponent bias. For w = 1, q =
  // 0 the sum is 63 - 63 + 1023 = 1023, the exponent field of 1.0.
  int power2 = ((217706 * q) >> 16) + 63 + upper - lz + 1023;
  if (power2 <= 0) return false;
  // Exactly halfway between two doubles: round to even.
  if (lo <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == hi) mantissa &= ~std::uint64_t{1};
  // Rounds up when the rounding bit is set; the halfway case above has cleared that bit if the
  // result is already even. With w = 9007199254740993 and q = 0 the mantissa is 2^53 + 1, is
  // cleared to 2^53, and the result is 9007199254740992.
  mantissa += mantissa & 1;
  mantissa >>= 1;
  // Rounding up a mantissa of all ones carries into a 54th bit; the value is then the next power
  // of two.
  if (mantissa >= (std::uint64_t{2} << 52)) {
    mantissa = std::uint64_t{1} << 52;
    ++power2;
  }
  if (power2 >= 0x7FF) return false;
  // The leading one of the mantissa is implicit in the format, so it is masked off before the
  // exponent goes into bits 52 and up.
  bits = (mantissa & ~(std::uint64_t{1} << 52)) | (static_cast<std::uint64_t>(power2) << 52);
  return true;
}

// Bytes that continue a string with nothing to check: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> plain_string_bytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}
// Byte 0x7F counts as plain here and in the word test of skip_plain. The two must agree, or the
// end of a run would depend on how many bytes remain.
constexpr std::array<bool, 256> kPlainStringByte = plain_string_bytes();

// The first byte at or after `q` that ends a run of plain string bytes (a quote, a backslash, a
// control or non-ASCII byte), or `end`.
inline const char* skip_plain(const char* q, const char* end) noexcept {
  // Eight bytes at a time, then byte by byte.
  while (end - q >= 8) {
    const std::uint64_t v = load8(q);
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
    // Subtracting 1 from a zero byte sets its high bit, so a quote or backslash, zero after the
    // XOR, is flagged; subtracting 0x20 does the same for control bytes, and v itself flags
    // non-ASCII. A borrow only moves to higher bytes, so false flags can occur only after a true
    // one and the lowest flag is exact.
    const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((v - kOnes * 0x20) & ~v) | v;
    // The flag of byte k is bit 8k + 7, so the division by 8 gives the byte index: bit 23 means
    // byte 2. This relies on load8 putting the first byte lowest.
    if (special & kHigh) return q + std::countr_zero(special & kHigh) / 8;
    q += 8;
  }
  while (q != end && kPlainStringByte[static_cast<unsigned char>(*q)]) ++q;
  return q;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check cp: the caller must have ruled out surrogates, and a joined surrogate pair cannot
// exceed 0x10FFFF. As an example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or 0 when invalid.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte carries the remaining limits: after E0 and F0 a low one would be an overlong
    // form, after ED a high one would encode a surrogate, and after F4 a high one would pass
    // 0x10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of p[1] and beyond, since the sequence may be cut off by the end of
  // the text.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return n;
}

void describe_string(std::string& out, std::string_view s) {
  out += "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
}

}  // namespace

std::string Error::display() const { return fmt::format("{} at line {} column {}", text, line, column); }

// Keeps only pointers into the text, so the text must outlive the reader and the views that point
// into it.
Reader::Reader(std::string_view text) noexcept
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// Parsing records just a byte offset; line and column are worked out here by scanning from the
// start of the text. Both count from 1, and the column counts bytes, not characters.
Error Reader::error() const {
  Error e;
  e.text = err_text_;
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  const std::size_t off = err_off_ > static_cast<std::size_t>(end_ - begin_) ? static_cast<std::size_t>(end_ - begin_) : err_off_;
  for (std::size_t k = 0; k < off; ++k) {
    if (begin_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  std::size_t col = off - line_start + 1;
  // For "[1" the failure lies at offset 2, which would be column 3, and is reported as column 2.
  // If the text ends in a newline the column stays 1, since that last line has no character to
  // point at.
  if (off == static_cast<std::size_t>(end_ - begin_) && col > 1) --col;  // at the end: the last character
  e.line = line;
  e.column = static_cast<std::uint32_t>(col);
  return e;
}

bool Reader::fail(std::string text) { return fail_at(offset(), std::move(text)); }

// The first failure wins: later calls change neither text nor offset, so an outer caller cannot
// hide the original cause. The result is false in both cases, which lets callers return the call
// directly.
bool Reader::fail_at(std::size_t off, std::string text) {
  if (failed_) return false;
  failed_ = true;
  err_off_ = off;
  err_text_ = std::move(text);
  return false;
}

bool Reader::fail_syntax(const char* at, const char* text) {
  return fail_at(static_cast<std::size_t>(at - begin_), text);
}

std::size_t Reader::value_offset() noexcept {
  skip_blanks();
  return offset();
}

namespace {

// 0xFF marks a byte that cannot start a JSON value. The entry gives only the kind suggested by the
// first byte; the rest of the value is checked when it is read.
constexpr std::array<std::uint8_t, 256> type_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  t['n'] = static_cast<std::uint8_t>(Type::Null);
  t['t'] = t['f'] = static_cast<std::uint8_t>(Type::Bool);
  t['"'] = static_cast<std::uint8_t>(Type::String);
  t['['] = static_cast<std::uint8_t>(Type::Array);
  t['{'] = static_cast<std::uint8_t>(Type::Object);
  t['-'] = static_cast<std::uint8_t>(Type::Number);
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(Type::Number);
  return t;
}

}  // namespace

// constinit makes the compiler reject an initialiser that would run at startup, so the table is
// ready before any dynamic initialisation.
constinit const std::array<std::uint8_t, 256> Reader::kTypeOf = type_table();

void Reader::fail_peek() {
  fail_syntax(p_, p_ == end_ ? "EOF while parsing a value" : "expected value");
}

// Expects the cursor on the first letter, already matched through the type table, and compares the
// n letters that follow. What comes after the word is not examined: in "nullx" the x is left for
// the next call to reject.
bool Reader::parse_ident(const char* rest, std::size_t n) {
  ++p_;
  for (std::size_t k = 0; k < n; ++k) {
    if (p_ == end_) return fail_syntax(p_, "EOF while parsing a value");
    if (*p_ != rest[k]) return fail_syntax(p_, "expected ident");
    ++p_;
  }
  return true;
}

bool Reader::read_null() {
  Type t;
  if (!peek(t)) return false;
  if (t != Type::Null) return fail_invalid_type("unit");
  return parse_ident("ull", 3);
}

bool Reader::read_bool(bool& value) {
  Type t;
  if (!peek(t)) return false;
  if (t != Type::Bool) return fail_invalid_type("a boolean");
  // Both 't' and 'f' map to Type::Bool, so the byte itself has to choose the word.
  if (*p_ == 't') {
    value = true;
    return parse_ident("rue", 3);
  }
  value = false;
  return parse_ident("alse", 4);
}

// Expects the cursor on a minus sign or digit. One scan checks the syntax and gathers the digits;
// the result is then an integer if it fits, otherwise a double by the cheapest method that rounds
// correctly. The cursor moves only once the syntax has passed.
bool Reader::parse_number(Number& out) {
  // Works on a local cursor: stores through `out` may alias the reader's own members otherwise.
  const char* p = p_;
  const char* const end = end_;
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return fail_syntax(p, "EOF while parsing a value");
  if (!is_digit(*p)) return fail_syntax(p, "invalid number");
  const char* const digits = p;
  if (*p == '0' && end - p > 1 && is_digit(p[1])) return fail_syntax(p + 1, "invalid number");
  // Digits accumulate with wrap-around; their counts tell afterwards whether a value is exact.
  std::uint64_t mag = 0;
  while (p != end && is_digit(*p)) {
    mag = mag * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  const std::ptrdiff_t int_digits = p - digits;
  bool exact = int_digits <= 19;  // nineteen decimal digits always fit in 64 bits
  // 18446744073709551615, the largest 64-bit value, has 20 digits, so this length needs a checked
  // second pass. At the last digit mag is 1844674407370955161: for 5 the limit is the same number
  // and the value fits, for 6 the limit is one lower and it does not.
  if (int_digits == 20) {
    mag = 0;
    exact = true;
    for (const char* q = digits; q != p; ++q) {
      const unsigned d = static_cast<unsigned>(*q - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        exact = false;
        break;
      }
      mag = mag * 10 + d;
    }
  }
  bool is_float = false;
  // The fraction digits are appended as if there were no point: "3.14" gives sig 314 with two
  // fraction digits. When the digits are too many sig is meaningless, and sig_exact keeps it from
  // being used.
  std::uint64_t sig = mag;
  std::ptrdiff_t frac_digits = 0;
  if (p != end && *p == '.') {
    ++p;
    if (p == end) return fail_syntax(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail_syntax(p, "invalid number");
    const char* const fraction = p;
    while (end - p >= 8) {
      const std::uint64_t chunk = load8(p);
      if (!eight_digits(chunk)) break;
      sig = sig * 100000000 + parse_eight_digits(chunk);
      p += 8;
    }
    while (p != end && is_digit(*p)) {
      sig = sig * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    frac_digits = p - fraction;
    is_float = true;
  }
  // `sig` holds every digit of integer and fraction part exactly when there are at most 19.
  const bool sig_exact = int_digits + frac_digits <= 19;
  long exp_value = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (p == end) return fail_syntax(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail_syntax(p, "invalid number");
    while (p != end && is_digit(*p)) {
      // Stops growing at six digits, so a very long exponent cannot overflow, while its remaining
      // digits are still consumed.
      if (exp_value < 100000) exp_value = exp_value * 10 + (*p - '0');
      ++p;
    }
    if (exp_negative) exp_value = -exp_value;
    is_float = true;
  }
  p_ = p;
  if (!is_float && exact) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = mag;
      return true;
    }
    // A negative number may reach 2^63, one more than the positive limit. Negating in unsigned
    // arithmetic avoids signed overflow for that value. An integer outside these ranges continues
    // below as a double.
    if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::Signed;
      out.i = static_cast<std::int64_t>(0 - mag);
      return true;
    }
  }
  out.kind = Number::Kind::Float;
  // Exact when the digits and the power of ten are both exactly representable (one rounding).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (sig_exact) {
    const long e10 = exp_value - static_cast<long>(frac_digits);
    // Integers up to 2^53 and powers of ten up to 10^22 are exact doubles, so the single
    // multiplication or division rounds once and correctly. "12.5e3" has sig 125 and e10 = 3 - 1 =
    // 2, giving 12500.
    if (sig <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      double d = static_cast<double>(sig);
      d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
      out.f = negative ? -d : d;
      return true;
    }
    std::uint64_t bits;
    // Zero is kept out because decimal_to_bits needs a leading one bit to normalise.
    if (sig != 0 && e10 >= kMinPow5 && e10 <= kMaxPow5 && decimal_to_bits(sig, static_cast<int>(e10), bits)) {
      const double d = std::bit_cast<double>(bits);
      out.f = negative ? -d : d;
      return true;
    }
  }
  double d = 0.0;
  const auto res = std::from_chars(start, p, d);
  // This error code covers values both too large and too small, so the literal must tell which;
  // too large is an error, too small becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude of the literal.
    long magnitude = exp_value;
    const char* q = digits;
    if (*q != '0') {
      while (q != p && is_digit(*q)) ++q, ++magnitude;
    } else {
      ++q;
      if (q != p && *q == '.') {
        ++q;
        while (q != p && *q == '0') ++q, --magnitude;
      }
    }
    // The magnitude is roughly the position of the first nonzero digit. "1e400" gives 400 + 1 =
    // 401 and fails; "1e-400" gives -399 and becomes a zero that keeps its sign.
    if (magnitude > 0) return fail_syntax(p, "number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || std::isinf(d)) {
    return fail_syntax(p, "number out of range");
  }
  out.f = d;
  return true;
}

// Expects the cursor on the opening quote. The view points into the input text when there are no
// escapes, otherwise into scratch_, where the next string with an escape overwrites it. Copy a
// result that must live longer.
bool Reader::parse_string(std::string_view& out) {
  const char* const start = p_ + 1;
  // Fast path: plain printable ASCII up to the closing quote.
  const char* const q = skip_plain(start, end_);
  if (q != end_ && *q == '"') {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  return parse_string_rest(start, q, out);
}

// The string from `q` on holds escapes, non-ASCII text or an error; [start, q) is plain.
bool Reader::parse_string_rest(const char* start, const char* q, std::string_view& out) {
  p_ = start;
  while (q != end_) {
    // Plain printable ASCII needs no look beyond the table.
    while (kPlainStringByte[static_cast<unsigned char>(*q)]) {
      // The end test follows each step, so the table lookup above never reads past the text; the
      // outer loop covers the first read.
      if (++q == end_) return fail_syntax(end_, "EOF while parsing a string");
    }
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return fail_syntax(q, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail_syntax(q, "invalid unicode code point");
      q += n;
    } else {
      ++q;
    }
  }
  if (q == end_) return fail_syntax(end_, "EOF while parsing a string");
  // Copies the part already validated and replaces whatever an earlier string left here. From now
  // on p_ is the cursor, which the hex helper below also advances.
  scratch_.assign(start, q);
  p_ = q;
  while (true) {
    if (p_ == end_) return fail_syntax(p_, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (c < 0x20) return fail_syntax(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail_syntax(p_, "invalid unicode code point");
      scratch_.append(p_, n);
      p_ += n;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    ++p_;
    if (p_ == end_) return fail_syntax(p_, "EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) -> bool {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (p_ == end_) return fail_syntax(p_, "EOF while parsing a string");
            const int h = hex_value(*p_);
            if (h < 0) return fail_syntax(p_, "unexpected end of hex escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++p_;
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // A trailing surrogate is only valid after a leading one, and that case reads its second
        // half separately below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_syntax(p_, "invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail_syntax(p_, "lone leading surrogate in hex escape");
          p_ += 2;
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail_syntax(p_, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      // The cursor has already passed the escape letter, so one step back points the error at it.
      default: return fail_syntax(p_ - 1, "invalid escape");
    }
  }
}

// The level number is kMaxNesting - depth_left_, and each level owns one bit in the level arrays:
// level 70 is bit 6 of word 1. The bit set in first_ says that no element has been read yet, so no
// comma is due.
bool Reader::enter() {
  if (--depth_left_ == 0) return fail_syntax(p_, "recursion limit exceeded");
  const int level = kMaxNesting - depth_left_;
  first_[level >> 6] |= std::uint64_t{1} << (level & 63);
  return true;
}

// After success the caller must read members until more comes back false; that last call consumes
// the brace and gives the level back.
bool Reader::begin_object() {
  Type t;
  if (!peek(t)) return false;
  if (t != Type::Object) return fail_invalid_type("a map");
  ++p_;
  if (!enter()) return false;
  const int level = kMaxNesting - depth_left_;
  is_object_[level >> 6] |= std::uint64_t{1} << (level & 63);
  return true;
}

bool Reader::begin_array() {
  Type t;
  if (!peek(t)) return false;
  if (t != Type::Array) return fail_invalid_type("a sequence");
  ++p_;
  if (!enter()) return false;
  const int level = kMaxNesting - depth_left_;
  // The bit must be cleared explicitly, as an earlier object at the same level may have left it
  // set.
  is_object_[level >> 6] &= ~(std::uint64_t{1} << (level & 63));
  return true;
}

// Leaves the cursor right after the closing quote, with the colon unread. At the closing brace it
// sets more to false, leaves key untouched and frees the level.
bool Reader::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  skip_blanks();
  if (p_ == end_) return fail_syntax(p_, "EOF while parsing an object");
  const int level = kMaxNesting - depth_left_;
  const std::uint64_t bit = std::uint64_t{1} << (level & 63);
  // Tested before the comma rules, so that an empty object and the end after a last member share
  // this path. A brace after a comma is caught separately as a trailing comma.
  if (*p_ == '}') {
    ++p_;
    ++depth_left_;
    more = false;
    return true;
  }
  if (first_[level >> 6] & bit) {
    first_[level >> 6] &= ~bit;
    if (*p_ != '"') return fail_syntax(p_, "key must be a string");
  } else if (*p_ == ',') {
    ++p_;
    skip_blanks();
    if (p_ == end_) return fail_syntax(p_, "EOF while parsing a value");
    if (*p_ == '}') return fail_syntax(p_, "trailing comma");
    if (*p_ != '"') return fail_syntax(p_, "key must be a string");
  } else {
    return fail_syntax(p_, "expected `,` or `}`");
  }
  // The key: plain in the common case.
  const char* const start = p_ + 1;
  const char* const q = skip_plain(start, end_);
  if (q != end_ && *q == '"') {
    // The view follows the same lifetime as in parse_string: a key with escapes lives in scratch_
    // and is lost once a value with escapes is read.
    key = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
  } else if (!parse_string_rest(start, q, key)) {
    return false;
  }
  more = true;
  return true;
}

bool Reader::colon_after_blanks() {
  if (failed_) return false;
  skip_blanks();
  if (p_ == end_) return fail_syntax(p_, "EOF while parsing an object");
  if (*p_ != ':') return fail_syntax(p_, "expected `:`");
  ++p_;
  return true;
}

// No colon is expected when the object has ended, so that case succeeds with more false.
bool Reader::next_member(bool& more, std::string_view& key) {
  if (!next_key(more, key)) return false;
  return !more || colon();
}

// Only correct while the cursor still stands right after the key. Once the colon has been
// consumed, as next_member does, the offset would point at the wrong byte.
bool Reader::fail_at_key(std::string text) {
  // The key's closing quote is the last character read: its column, as for any error raised
  // about what was just read.
  return fail_at(offset() - 1, std::move(text));
}

// Consumes only the separator; the caller has to read one value before calling again. For "[,1]"
// the first call still reports an element, and reading that value then fails on the comma.
bool Reader::next_element(bool& more) {
  if (failed_) return false;
  skip_blanks();
  if (p_ == end_) return fail_syntax(p_, "EOF while parsing a list");
  const int level = kMaxNesting - depth_left_;
  const std::uint64_t bit = std::uint64_t{1} << (level & 63);
  if (*p_ == ']') {
    ++p_;
    ++depth_left_;
    more = false;
    return true;
  }
  if (first_[level >> 6] & bit) {
    first_[level >> 6] &= ~bit;
  } else if (*p_ == ',') {
    ++p_;
    skip_blanks();
    if (p_ == end_) return fail_syntax(p_, "EOF while parsing a value");
    if (*p_ == ']') return fail_syntax(p_, "trailing comma");
  } else {
    return fail_syntax(p_, "expected `,` or `]`");
  }
  more = true;
  return true;
}

// A number's form only: "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?. A missing digit is
// "invalid number" wherever it is missing, the end of the text included.
bool Reader::ignore_number() {
  const char* p = p_;
  if (*p == '-') ++p;
  if (p == end_ || !is_digit(*p)) return fail_syntax(p, "invalid number");
  if (*p == '0') {
    ++p;
    if (p != end_ && is_digit(*p)) return fail_syntax(p, "invalid number");
  } else {
    while (p != end_ && is_digit(*p)) ++p;
  }
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_ || !is_digit(*p)) return fail_syntax(p, "invalid number");
    while (p != end_ && is_digit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return fail_syntax(p, "invalid number");
    while (p != end_ && is_digit(*p)) ++p;
  }
  p_ = p;
  return true;
}

// With ignore set, numbers are checked for form only; otherwise they are fully parsed and may fail
// on range. Strings are validated in both cases and may overwrite scratch_, so an earlier view
// with decoded escapes does not survive a skip.
bool Reader::skip(bool ignore) {
  // Iterative: containers opened here are closed here; the reader's own level bits say which kind.
  int open = 0;
  const int base_level = kMaxNesting - depth_left_;
  while (true) {
    Type t;
    if (!peek(t)) return false;
    bool closed = false;
    switch (t) {
      case Type::Null:
        if (!parse_ident("ull", 3)) return false;
        break;
      case Type::Bool:
        if (!(*p_ == 't' ? parse_ident("rue", 3) : parse_ident("alse", 4))) return false;
        break;
      case Type::Number: {
        if (ignore) {
          if (!ignore_number()) return false;
          break;
        }
        Number n;
        if (!parse_number(n)) return false;
        break;
      }
      case Type::String: {
        std::string_view s;
        if (!parse_string(s)) return false;
        break;
      }
      case Type::Object: {
        ++p_;
        if (!enter()) return false;
        const int level = kMaxNesting - depth_left_;
        is_object_[level >> 6] |= std::uint64_t{1} << (level & 63);
        ++open;
        bool more;
        std::string_view key;
        if (!next_member(more, key)) return false;
        // The first member's value is the next thing to read, so control returns to the top. An
        // empty object falls through to the closing loop, which resumes with its parent.
        if (more) continue;
        --open;
        closed = true;
        break;
      }
      case Type::Array: {
        ++p_;
        if (!enter()) return false;
        const int level = kMaxNesting - depth_left_;
        is_object_[level >> 6] &= ~(std::uint64_t{1} << (level & 63));
        ++open;
        bool more;
        if (!next_element(more)) return false;
        if (more) continue;
        --open;
        closed = true;
        break;
      }
    }
    (void)closed;
    // A value is complete: close finished containers, or move to the next element or member.
    while (open > 0) {
      // Computed anew on each pass, because closing a container moves to its parent, which may be
      // of the other kind. In {"a":[1,2]} the closing bracket drops open to 1, and this pass then
      // looks for the object's next member.
      const int level = kMaxNesting - depth_left_;
      const bool is_object = (is_object_[level >> 6] >> (level & 63)) & 1;
      bool more;
      if (is_object) {
        std::string_view key;
        if (!next_member(more, key)) return false;
      } else {
        if (!next_element(more)) return false;
      }
      if (more) break;
      --open;
    }
    if (open == 0) {
      (void)base_level;
      return true;
    }
  }
}

// The view covers the value exactly as written, inner blanks and escapes included, without the
// blanks around it. It points into the input text, so later reads do not disturb it.
bool Reader::raw_value(std::string_view& raw) {
  if (failed_) return false;
  skip_blanks();
  const char* start = p_;
  if (!skip_value()) return false;
  raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// Blanks after the last value are accepted; any other byte is an error.
bool Reader::finish() {
  if (failed_) return false;
  skip_blanks();
  if (p_ != end_) return fail_syntax(p_, "trailing characters");
  return true;
}

// Scalars are read in full, so a malformed one yields its own syntax error and the cursor ends
// behind it. For arrays and objects the cursor stays on the opening bracket.
bool Reader::describe_next(std::string& d) {
  Type t;
  if (!peek(t)) return false;
  switch (t) {
    case Type::Null:
      if (!parse_ident("ull", 3)) return false;
      d = "null";
      return true;
    case Type::Bool: {
      const bool v = *p_ == 't';
      if (!(v ? parse_ident("rue", 3) : parse_ident("alse", 4))) return false;
      d = v ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case Type::Number: {
      Number n;
      if (!parse_number(n)) return false;
      if (n.kind == Number::Kind::Unsigned) {
        d = fmt::format("integer `{}`", n.u);
      } else if (n.kind == Number::Kind::Signed) {
        d = fmt::format("integer `{}`", n.i);
      } else {
        d = "floating point `";
        Writer::append_double(d, n.f);
        d += '`';
      }
      return true;
    }
    case Type::String: {
      std::string_view s;
      if (!parse_string(s)) return false;
      d.clear();
      describe_string(d, s);
      return true;
    }
    case Type::Array: d = "sequence"; return true;
    case Type::Object: d = "map"; return true;
  }
  return false;
}

// Calling read_bool on 12 gives "invalid type: integer `12`, expected a boolean", placed after the
// literal because describe_next has consumed it. If the value is itself malformed, the syntax
// error already recorded stands instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string d;
  if (!describe_next(d)) return false;
  return fail(fmt::format("invalid type: {}, expected {}", d, expected));
}

}  // namespace orvik_proto::json
