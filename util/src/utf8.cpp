/*
 * Decodes UTF-8 far enough to tell valid, malformed and cut-off sequences apart. step judges the
 * sequence at one index, and the other functions walk the text by the length it returns, which is
 * at least 1, so their loops end.
 */
#include "util/utf8.hpp"

namespace util::utf8 {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Requires i < s.size(). The result holds the bytes to skip, whether they form a valid sequence,
// and whether the text ended too early.
Step step(std::string_view s, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = at(i);
  if (first < 0x80) return {1, true, false};
  std::size_t width = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
  } else {
    // Stray continuation bytes land here, as do C0, C1 and F5 to FF, which never begin a valid
    // sequence.
    return {1, false, false};
  }
  const std::size_t left = s.size() - i;
  if (left < 2) return {left, false, true};
  const unsigned char second = at(i + 1);
  bool second_ok = continuation(second);
  // Some first bytes narrow the second: E0 and F0 to exclude overlong forms, ED to exclude
  // surrogates, F4 to stay within U+10FFFF.
  if (width == 3) {
    if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
    if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
  } else if (width == 4) {
    if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
    if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
  }
  // Only the first byte is dropped, so the second is judged afresh: E2 41 gives one bad byte and
  // then "A".
  if (!second_ok) return {1, false, false};
  for (std::size_t k = 2; k < width; ++k) {
    if (left <= k) return {left, false, true};
    // The good prefix is dropped as one piece: F0 9F 98 41 gives length 3, and 41 is then read as
    // "A".
    if (!continuation(at(i + k))) return {k, false, false};
  }
  return {width, true, false};
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.len));
    } else {
      out.append(kReplacement);
    }
    i += st.len;
  }
  return out;
}

bool valid(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

std::optional<std::string> check(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    // Tested before valid, because a cut-off sequence is also reported as not valid.
    if (st.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (!st.valid) {
      return "invalid utf-8 sequence of " + std::to_string(st.len) + " bytes from index " + std::to_string(i);
    }
    i += st.len;
  }
  return std::nullopt;
}

}  // namespace util::utf8
