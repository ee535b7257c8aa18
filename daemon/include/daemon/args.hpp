#pragma once
// The daemon's command line: "-h"/"--help", "-i"/"--ini <ini>", "-s"/"--simu", "-v"/"--version". Help, version
// and errors are printed on standard output by the caller; each of them ends the process with status 0.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/version.hpp"

namespace tavrin {

/// The help text: nine lines, each ended by a line break.
inline constexpr std::string_view kHelp =
    "\n"
    "\n"
    "USAGE: [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    -h,  --help       Prints this help information\n"
    "    -i,  --ini <ini>  \n"
    "    -s,  --simu       \n"
    "    -v,  --version    \n";

/// The version text.
inline constexpr std::string_view kVersion = util::kProgramVersion;

/// Why parsing ended without options; `text` is what is printed.
struct ArgsError {
  enum class Kind { Help, TooMany, MissingValue, UnknownFlag };
  Kind kind;
  std::string text;
};

/// The parsed command line.
struct ProgramArgs {
  std::string ini;       ///< "-i"/"--ini" value (the last one given); empty when absent
  bool simu = false;     ///< flipped by each "-s"/"--simu"
  bool version = false;  ///< flipped by each "-v"/"--version"

  /// Parses the arguments after the program name, left to right. A bare word, an empty argument or "-" alone is
  /// "Too many arguments are provided"; "-i" without a following argument is "Flag 'ini' is provided without
  /// value" (the following argument is taken whatever it holds); any other unknown option is "Unknown flag '<the
  /// argument without its first dash>' is provided"; "-h" ends parsing with the help text.
  static std::expected<ProgramArgs, ArgsError> from_args(std::span<const std::string_view> args);
};

}  // namespace tavrin
