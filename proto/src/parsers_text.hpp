#pragma once
// Small text helpers shared by the value parsers and the identity record.
#include <string_view>

namespace proto::text {

/// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s) noexcept;

/// `s` without white space (the Unicode White_Space characters, UTF-8 encoded) at either end. Trimming stops
/// at a byte sequence that is not UTF-8.
std::string_view trim(std::string_view s) noexcept;

/// `s` without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return) at either end.
std::string_view trim_ascii(std::string_view s) noexcept;

/// True when `a` and `b` are equal once ASCII letters are folded to one case.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

}  // namespace proto::text
