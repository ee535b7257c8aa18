#pragma once
// UTF-8 checks for bytes that come from outside (program output, file and device names, network packets):
//   util::utf8::lossy(bytes)      // text, each invalid sequence replaced by U+FFFD
//   util::utf8::valid(bytes)      // strictly valid UTF-8?
//   util::utf8::check(bytes)      // nothing, or the first fault: "invalid utf-8 sequence of 1 bytes from index 3"
//   util::utf8::step(bytes, i)    // one character or invalid sequence at i, for a repair into a buffer of one's own
// Invalid sequences are counted as "maximal subparts": the longest prefix of a sequence that could still become
// valid, at least one byte, so a character cut in two by a read boundary comes out as one replacement. This is
// the one decoder of the project: every repair of text goes through it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util::utf8 {

/// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// What starts at an index of some bytes: a character of `len` bytes (`valid`), or an invalid sequence of `len`
/// bytes (its maximal subpart, at least 1), which is `incomplete` when the end of the bytes cut off a sequence that
/// could still have become valid.
struct Step {
  std::size_t len = 1;
  bool valid = false;
  bool incomplete = false;
};

/// The step at `at` (< bytes.size()). No allocation (callable on the control thread).
Step step(std::string_view bytes, std::size_t at) noexcept;

/// `bytes` as text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

/// True when `bytes` are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view bytes) noexcept;

/// Nothing when `bytes` are valid, else the first fault's text: "invalid utf-8 sequence of N bytes from index
/// I", or "incomplete utf-8 byte sequence from index I" for a sequence cut off by the end.
std::optional<std::string> check(std::string_view bytes);

}  // namespace util::utf8
