/*
 * Runs one table of byte strings through lossy, check and valid, so that the replaced text, the
 * fault message and the yes-or-no answer are held to the same view of each input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace file_utf8_test {
namespace {

TEST(Utf8, InvalidSequencesAreReplacedOneMaximalSubpartAtATime) {
  // A replacement character stands for the longest prefix that could still have begun a character.
  // E2 82 before z is one such prefix, so one replacement; ED cannot be followed by A0, so ED A0
  // 80 gives three.
  struct Case {
    std::string in;
    std::string lossy;
    // Describes the first fault only; empty when the input is valid.
    std::optional<std::string> fault;
  } cases[] = {
      {"", "", std::nullopt},
      {"a\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"x\xED\xA0\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82z", "\xEF\xBF\xBDz", "invalid utf-8 sequence of 2 bytes from index 0"},  // cut short inside
      {"ab\xF0\x9F\x98", "ab\xEF\xBF\xBD", "incomplete utf-8 byte sequence from index 2"},  // cut off by the end
      {"a\xC3", "a\xEF\xBF\xBD", "incomplete utf-8 byte sequence from index 1"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", "invalid utf-8 sequence of 1 bytes from index 1"},  // never a lead byte
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "invalid utf-8 sequence of 1 bytes from index 0"},  // lone continuations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8::lossy(c.in), c.lossy) << c.in;
    EXPECT_EQ(util::utf8::check(c.in), c.fault) << c.in;
    EXPECT_EQ(util::utf8::valid(c.in), !c.fault.has_value()) << c.in;
  }
}

}  // namespace
}  // namespace file_utf8_test
