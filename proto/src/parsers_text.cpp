/*
 * Checks and trims UTF-8 text and compares ASCII text without regard to case. is_utf8 and trim
 * share one strict decoder, whose length of 0 marks malformed bytes: the first then fails, the
 * second stops trimming. The trimming functions return views into the caller's buffer, which must
 * outlive them.
 */
#include "parsers_text.hpp"

#include <cstdint>

namespace proto::text {
namespace {

// Decodes one code point starting at s[pos]; returns its length in bytes, 0 when the bytes are not UTF-8.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  // Reads the first byte unchecked, so `pos` must be below s.size().
  const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(s[pos + n]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  // The smallest code point that needs this length; anything lower is an overlong form, such as C0
  // 80 for 0.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (left < len) return 0;
  for (std::size_t n = 1; n < len; ++n) {
    if ((byte(n) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 0xE9.
    cp = (cp << 6) | (byte(n) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_utf8(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(s, pos, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t n = decode(s, start, cp);
    // The code point must reach exactly to `end`. With a space followed by a stray 0x80, the step
    // back lands on the space, but its length 1 is not 2, so nothing is cut.
    if (n != end - start || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = s.find_first_not_of(kSpace);
  // Text of white space alone ends here, so the search from the back below is sure to find a
  // character.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Bytes outside A to Z are compared as they are, so accented letters match only in the same
  // case.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t n = 0; n < a.size(); ++n)
    if (lower(a[n]) != lower(b[n])) return false;
  return true;
}

}  // namespace proto::text
