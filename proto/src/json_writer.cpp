// JSON writer: number forms, string escapes, compact and indented layout.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_text.hpp"
#include "proto/json.hpp"

namespace orvik_proto::json {

namespace {

// Lays out shortest digits: plain notation when lo_exp < kk <= hi_exp (kk = decimal exponent + 1),
// else d.ddde<exp>. Integral plain values keep ".0".
template <class F>
void append_shortest(std::string& out, F v, int lo_exp, int hi_exp) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char buf[48];
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    *o++ = '0';
    *o++ = '.';
    *o++ = '0';
    out.append(buf, static_cast<std::size_t>(o - buf));
    return;
  }
  char digits[24];
  int kk;
  const int n = text::shortest_digits(v, digits, kk);
  if (kk > lo_exp && kk <= hi_exp) {
    if (kk >= n) {
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
      for (int i = n; i < kk; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (kk > 0) {
      std::memcpy(o, digits, static_cast<std::size_t>(kk));
      o += kk;
      *o++ = '.';
      std::memcpy(o, digits + kk, static_cast<std::size_t>(n - kk));
      o += n - kk;
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = kk; i < 0; ++i) *o++ = '0';
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void Writer::append_double(std::string& out, double v) { append_shortest(out, v, -5, 16); }

void Writer::append_float(std::string& out, float v) { append_shortest(out, v, -6, 13); }

void Writer::append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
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

void Writer::number(std::int64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::number(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const int d = depth_ & (kMaxDepth - 1);
  const std::uint64_t bit = std::uint64_t{1} << (d & 63);
  if (has_items_[d >> 6] & bit) out_.push_back(',');
  has_items_[d >> 6] |= bit;
  if (style_ == Style::Indented) newline_indent();
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  if (style_ == Style::Indented) out_.append(": ", 2); else out_.push_back(':');
  after_key_ = true;
}

void Writer::quoted_key(std::string_view quoted) {
  before_value();
  out_.append(quoted);
  if (style_ == Style::Indented) out_.append(": ", 2); else out_.push_back(':');
  after_key_ = true;
}

void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  ++depth_;
  const int d = depth_ & (kMaxDepth - 1);
  has_items_[d >> 6] &= ~(std::uint64_t{1} << (d & 63));
}

void Writer::close(char c) {
  const int d = depth_ & (kMaxDepth - 1);
  const bool had_items = (has_items_[d >> 6] >> (d & 63)) & 1;
  --depth_;
  if (style_ == Style::Indented && had_items) newline_indent();
  out_.push_back(c);
}

}  // namespace orvik_proto::json
