/*
 * Parses the command line in one left-to-right pass into a ProgramArgs, stopping with an ArgsError
 * at the first argument it cannot take.
 */
#include "daemon/args.hpp"

#include <fmt/format.h>

namespace tavrin {

std::expected<ProgramArgs, ArgsError> ProgramArgs::from_args(std::span<const std::string_view> args) {
  using Kind = ArgsError::Kind;
  ProgramArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty() || arg.front() != '-') {
      return std::unexpected(ArgsError{Kind::TooMany, "Too many arguments are provided"});
    }
    const std::string_view rest = arg.substr(1);
    // One dash is already stripped, so "--help" arrives as "-help".
    if (rest == "h" || rest == "-help") return std::unexpected(ArgsError{Kind::Help, std::string(kHelp)});
    if (rest == "i" || rest == "-ini") {
      if (i + 1 == args.size()) {
        return std::unexpected(ArgsError{Kind::MissingValue, "Flag 'ini' is provided without value"});
      }
      // The value is consumed unexamined: "-i -s" makes "-s" the ini value.
      out.ini = std::string(args[++i]);
    } else if (rest == "s" || rest == "-simu") {
      // Each occurrence flips the flag, so "-s --simu" restores the default.
      out.simu = !out.simu;
    } else if (rest == "v" || rest == "-version") {
      out.version = !out.version;
    } else if (rest.empty()) {
      return std::unexpected(ArgsError{Kind::TooMany, "Too many arguments are provided"});
    } else {
      return std::unexpected(ArgsError{Kind::UnknownFlag, fmt::format("Unknown flag '{}' is provided", rest)});
    }
  }
  return out;
}

}  // namespace tavrin
