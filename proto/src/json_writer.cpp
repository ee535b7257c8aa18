// JSON writer: number forms, string escapes, compact and indented layout.
//
// Values are formatted in place at the end of the output string (resize_and_overwrite), so a
// number or key costs one capacity check and no intermediate copy.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_text.hpp"
#include "proto/json.hpp"

namespace orvik_proto::json {

namespace {

// Room enough for any number form: sign, 17 digits, up to 16 padding zeros, ".0", or an exponent.
using text::kNumberRoom;

// Holds the text of each value 00 to 99 side by side, so value v starts at offset 2 * v: 42 is
// read at offset 84. put_pair does no range check and needs v below 100.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

// ORs in 1 because __builtin_clzll is undefined for zero. Zero itself yields 0 digits, so
// put_shortest handles it before calling here.
int count_digits(std::uint64_t v) noexcept {
  // floor(log10(2) * bit length) is the count or one less.
  const int t = (64 - __builtin_clzll(v | 1)) * 1233 >> 12;
  // kPow10[t] is the smallest number with t + 1 digits, which settles the estimate. Both 999 and
  // 1000 have 10 bits and give t = 3; only 1000 reaches kPow10[3], so they return 3 and 4.
  return t + (t < 20 && v >= kPow10[t]);
}

// v / 10^k and v % 10^k for 0 < k < 17, by constant divisors (a division by a variable is slow).
inline void split_digits(std::uint64_t v, int k, std::uint64_t& hi, std::uint64_t& lo) noexcept {
  switch (k) {
    case 1: hi = v / kPow10[1]; lo = v % kPow10[1]; return;
    case 2: hi = v / kPow10[2]; lo = v % kPow10[2]; return;
    case 3: hi = v / kPow10[3]; lo = v % kPow10[3]; return;
    case 4: hi = v / kPow10[4]; lo = v % kPow10[4]; return;
    case 5: hi = v / kPow10[5]; lo = v % kPow10[5]; return;
    case 6: hi = v / kPow10[6]; lo = v % kPow10[6]; return;
    case 7: hi = v / kPow10[7]; lo = v % kPow10[7]; return;
    case 8: hi = v / kPow10[8]; lo = v % kPow10[8]; return;
    case 9: hi = v / kPow10[9]; lo = v % kPow10[9]; return;
    case 10: hi = v / kPow10[10]; lo = v % kPow10[10]; return;
    case 11: hi = v / kPow10[11]; lo = v % kPow10[11]; return;
    case 12: hi = v / kPow10[12]; lo = v % kPow10[12]; return;
    case 13: hi = v / kPow10[13]; lo = v % kPow10[13]; return;
    case 14: hi = v / kPow10[14]; lo = v % kPow10[14]; return;
    case 15: hi = v / kPow10[15]; lo = v % kPow10[15]; return;
    case 16: hi = v / kPow10[16]; lo = v % kPow10[16]; return;
    default: hi = v / kPow10[k]; lo = v % kPow10[k]; return;
  }
}

inline void put_pair(char* p, std::uint32_t v) noexcept { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// Exactly `n` decimal digits of v (v < 10^n), zero-padded on the left.
void put_digits(char* p, std::uint64_t v, int n) noexcept {
  // Fills from the right, eight digits a round, as four pairs. For v = 1234567890 and n = 10, the
  // round writes 34567890 at p + 2 and leaves v = 12 for the loop below.
  while (n > 8) {
    n -= 8;
    const auto lo = static_cast<std::uint32_t>(v % 100000000);
    v /= 100000000;
    put_pair(p + n, lo / 1000000);
    put_pair(p + n + 2, lo / 10000 % 100);
    put_pair(p + n + 4, lo / 100 % 100);
    put_pair(p + n + 6, lo % 100);
  }
  // At most eight digits are left, so the value fits 32 bits and the cheaper divisions suffice.
  auto w = static_cast<std::uint32_t>(v);
  while (n >= 2) {
    n -= 2;
    put_pair(p + n, w % 100);
    w /= 100;
  }
  // An odd count leaves one leading digit, which belongs at p[0].
  if (n) *p = static_cast<char>('0' + w % 10);
}

// Lays out shortest digits: plain notation when lo_exp < kk <= hi_exp (kk = decimal exponent + 1),
// else d.ddde<exp>. Integral plain values keep ".0". Writes at most kNumberRoom bytes.
template <class F>
char* put_shortest(char* o, F v, int lo_exp, int hi_exp) noexcept {
  // JSON has no form for NaN or the infinities, so they become null, without a sign.
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  // signbit also catches negative zero, which a comparison with 0 would miss; it is written as
  // -0.0.
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  std::uint64_t sig;
  int exp;
  text::shortest_decimal(std::fabs(v), sig, exp);
  const int n = count_digits(sig);
  // The magnitude is sig * 10^exp, and kk is the number of digits before the decimal point. For
  // 123.45, sig 12345 and exp -2 give n = 5 and kk = 3.
  const int kk = n + exp;
  if (kk > lo_exp && kk <= hi_exp) {
    // No fractional digits: sig 15 with exp 2 has n = 2 and kk = 4, and becomes 1500.0.
    if (kk >= n) {
      put_digits(o, sig, n);
      o += n;
      // A fixed-size fill writes more zeros than needed; the pointer advances only by kk - n, and
      // ".0" lands over the surplus.
      std::memset(o, '0', 16);  // kk - n < 16
      o += kk - n;
      std::memcpy(o, ".0", 2);
      return o + 2;
    }
    // The point falls inside the digits. The fraction keeps its leading zeros through the padding
    // of put_digits: sig 105 with kk = 1 splits into 1 and 5, and the 5 is written as 05, giving
    // 1.05.
    if (kk > 0) {
      std::uint64_t whole, fraction;
      split_digits(sig, n - kk, whole, fraction);
      put_digits(o, whole, kk);
      o[kk] = '.';
      put_digits(o + kk + 1, fraction, n - kk);
      return o + n + 1;
    }
    // Below 1, -kk zeros follow the point. For 0.00123, kk = -2 keeps the four characters 0.00,
    // and the digits 123 overwrite what follows.
    std::memcpy(o, "0.00000000", 10);  // -kk < 8
    o += 2 - kk;
    put_digits(o, sig, n);
    return o + n;
  }
  // Exponent form has a point only when there is more than one digit: 1.5e16, but 1e-7.
  if (n > 1) {
    std::uint64_t first, rest;
    split_digits(sig, n - 1, first, rest);
    o[0] = static_cast<char>('0' + first);
    o[1] = '.';
    put_digits(o + 2, rest, n - 1);
    o += n + 1;
  } else {
    *o++ = static_cast<char>('0' + sig);
  }
  *o++ = 'e';
  return std::to_chars(o, o + 8, kk - 1).ptr;
}

// Runs `f(char* end) -> char* new_end` on room for `max` more bytes at the end of `out`.
template <class F>
inline void emit(std::string& out, std::size_t max, F&& f) {
  // Growing the string may move its buffer, so the old size is kept and `f` gets a pointer into
  // the new one. The end that `f` returns sets the final length, dropping unused room; `f` must
  // not write more than `max` bytes.
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + max, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(f(data + size) - data);
  });
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// These limits give plain notation for magnitudes from 1e-5 up to, but not including, 1e16.
char* text::write_double(char* p, double v) noexcept { return put_shortest(p, v, -5, 16); }
// Plain notation runs from 1e-6 up to, but not including, 1e13. The value stays a float up to
// shortest_decimal instead of being widened to double first.
char* text::write_float(char* p, float v) noexcept { return put_shortest(p, v, -6, 13); }

void Writer::append_double(std::string& out, double v) {
  emit(out, kNumberRoom, [v](char* p) { return put_shortest(p, v, -5, 16); });
}

void Writer::append_float(std::string& out, float v) {
  emit(out, kNumberRoom, [v](char* p) { return put_shortest(p, v, -6, 13); });
}

// Copies stretches that need no escape in one append; `run` marks the start of the stretch not yet
// copied. Bytes from 0x80 up pass through unchanged.
void Writer::append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and be taken for control
    // characters.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

// Upper bound of what put_separator writes: a comma, and when indented also a newline and two
// spaces per level, so 8 bytes at depth 3.
std::size_t Writer::separator_room() const noexcept {
  return style_ == Style::Compact ? 1 : 2 + 2 * static_cast<std::size_t>(depth_);
}

// Changes state as well as writing: it consumes the after-key flag and marks the current level as
// having an item. It must therefore run exactly once for each key or value.
char* Writer::put_separator(char* p) noexcept {
  if (after_key_) {
    after_key_ = false;
    return p;
  }
  if (depth_ == 0) return p;
  const int d = depth_ & (kMaxDepth - 1);
  // One bit per nesting level: d = 70 uses bit 6 of word 1. The first item finds the bit clear and
  // gets no comma; later ones find it set.
  const std::uint64_t bit = std::uint64_t{1} << (d & 63);
  if (has_items_[d >> 6] & bit) *p++ = ',';
  has_items_[d >> 6] |= bit;
  if (style_ == Style::Indented) {
    *p++ = '\n';
    const auto n = static_cast<std::size_t>(depth_) * 2;
    std::memset(p, ' ', n);
    p += n;
  }
  return p;
}

void Writer::number(double v) {
  emit(out_, separator_room() + kNumberRoom, [&](char* p) { return put_shortest(put_separator(p), v, -5, 16); });
}

void Writer::number_f32(float v) {
  emit(out_, separator_room() + kNumberRoom, [&](char* p) { return put_shortest(put_separator(p), v, -6, 13); });
}

void Writer::number(std::int64_t v) {
  // 24 bytes hold the longest 64-bit form, 20 characters, so to_chars cannot run out of room.
  emit(out_, separator_room() + 24, [&](char* p) {
    p = put_separator(p);
    return std::to_chars(p, p + 24, v).ptr;
  });
}

void Writer::number(std::uint64_t v) {
  emit(out_, separator_room() + 24, [&](char* p) {
    p = put_separator(p);
    return std::to_chars(p, p + 24, v).ptr;
  });
}

// The text is copied unchecked, so it must be one complete JSON value.
void Writer::raw(std::string_view json) {
  emit(out_, separator_room() + json.size(), [&](char* p) {
    p = put_separator(p);
    std::memcpy(p, json.data(), json.size());
    return p + json.size();
  });
}

void Writer::before_value() {
  emit(out_, separator_room(), [&](char* p) { return put_separator(p); });
}

// The separator is already written when the string is returned, so the caller must append exactly
// one value to it.
std::string& Writer::begin_value() {
  before_value();
  return out_;
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  if (style_ == Style::Indented) out_.append(": ", 2); else out_.push_back(':');
  // Set only after the key's own separator is out; it makes the next value follow the colon
  // directly.
  after_key_ = true;
}

// Takes a key that already carries its quotes and escapes. The two extra bytes are for the colon
// and the space.
void Writer::quoted_key(std::string_view quoted) {
  emit(out_, separator_room() + quoted.size() + 2, [&](char* p) {
    p = put_separator(p);
    std::memcpy(p, quoted.data(), quoted.size());
    p += quoted.size();
    *p++ = ':';
    if (style_ == Style::Indented) *p++ = ' ';
    return p;
  });
  after_key_ = true;
}

void Writer::open(char c) {
  // The separator belongs to the enclosing level, so it is written before the depth grows.
  emit(out_, separator_room() + 1, [&](char* p) {
    p = put_separator(p);
    *p++ = c;
    return p;
  });
  ++depth_;
  const int d = depth_ & (kMaxDepth - 1);
  // An earlier container at this depth may have left the bit set, which would put a comma before
  // the first item.
  has_items_[d >> 6] &= ~(std::uint64_t{1} << (d & 63));
}

void Writer::close(char c) {
  const int d = depth_ & (kMaxDepth - 1);
  // Read before the depth drops, since the bit belongs to the level being closed. An empty
  // container stays on one line, as {} or [].
  const bool had_items = (has_items_[d >> 6] >> (d & 63)) & 1;
  --depth_;
  if (style_ == Style::Indented && had_items) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_.push_back(c);
}

}  // namespace orvik_proto::json
