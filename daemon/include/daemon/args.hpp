#pragma once
// The daemon's command line: "-h"/"--help", "-i"/"--ini <file>", "-s"/"--simu", "-v"/"--version". The caller
// prints the help and the version on standard output and ends the process with status 0; a command line it
// refuses is said on standard error, its error above kUsage, and ends it with kUsageStatus.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/version.hpp"

namespace tavrin {

/// The help text: eleven lines of at most 80 columns, each ended by a line break.
inline constexpr std::string_view kHelp =
    "\n"
    "\n"
    "USAGE: orvikd [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    -h,  --help         Prints this help and exits\n"
    "    -i,  --ini <file>   Merges a configuration file (YAML, version: 2) over\n"
    "                        the arm's and the box's at start-up\n"
    "    -s,  --simu         Runs the simulated arm only (without it, the real arm\n"
    "                        is built too, over EtherCAT)\n"
    "    -v,  --version      Prints the version and exits\n";

/// The line printed under the error of a refused command line.
inline constexpr std::string_view kUsage = "USAGE: orvikd [-h|--help] [-v|--version] [-s|--simu] [-i|--ini <file>]";

/// The exit status of a command line that is refused (an unknown option, a value missing, a bare word): the
/// usage error of <sysexits.h>, apart from the 2 that a SIGINT's exit ends with.
inline constexpr int kUsageStatus = 64;

/// The version text.
inline constexpr std::string_view kVersion = util::kProgramVersion;

/// Why parsing ended without options; `text` is what is printed.
struct ArgsError {
  enum class Kind { Help, TooMany, MissingValue, UnknownFlag };
  Kind kind;
  std::string text;
  /// Every kind but Help: the command line is refused.
  bool refused() const noexcept { return kind != Kind::Help; }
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
