// The command line: options, flips, values, and the error texts that are printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/args.hpp"

namespace file_args_test {
namespace {

using tavrin::ArgsError;
using tavrin::ProgramArgs;
using Kind = ArgsError::Kind;

std::expected<ProgramArgs, ArgsError> parse(std::vector<std::string_view> args) {
  return ProgramArgs::from_args(args);
}

TEST(ProgramArgs, Options) {
  struct Case {
    std::vector<std::string_view> args;
    std::string ini;
    bool simu, version;
  };
  const Case cases[] = {
      {{}, "", false, false},
      {{"-s"}, "", true, false},
      {{"--simu"}, "", true, false},
      {{"-s", "--simu"}, "", false, false},  // each occurrence flips
      {{"-v"}, "", false, true},
      {{"-v", "--version"}, "", false, false},
      {{"-i", "a.yml"}, "a.yml", false, false},
      {{"--ini", "a.yml", "-i", "b.yml"}, "b.yml", false, false},  // the last one counts
      {{"-i", "-s"}, "-s", false, false},                           // the value is taken whatever it holds
      {{"-i", ""}, "", false, false},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    ASSERT_TRUE(r) << c.args.size();
    EXPECT_EQ(r->ini, c.ini);
    EXPECT_EQ(r->simu, c.simu);
    EXPECT_EQ(r->version, c.version);
  }
}

TEST(ProgramArgs, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{"-h"}, Kind::Help, std::string(tavrin::kHelp)},
      {{"-s", "--help", "--bogus"}, Kind::Help, std::string(tavrin::kHelp)},
      {{"run"}, Kind::TooMany, "Too many arguments are provided"},
      {{"-s", ""}, Kind::TooMany, "Too many arguments are provided"},
      {{"-"}, Kind::TooMany, "Too many arguments are provided"},
      {{"-i"}, Kind::MissingValue, "Flag 'ini' is provided without value"},
      {{"-s", "--ini"}, Kind::MissingValue, "Flag 'ini' is provided without value"},
      {{"-x"}, Kind::UnknownFlag, "Unknown flag 'x' is provided"},
      {{"-sv"}, Kind::UnknownFlag, "Unknown flag 'sv' is provided"},
      {{"--ini=a.yml"}, Kind::UnknownFlag, "Unknown flag '-ini=a.yml' is provided"},
      {{"--"}, Kind::UnknownFlag, "Unknown flag '-' is provided"},
      {{"--versions"}, Kind::UnknownFlag, "Unknown flag '-versions' is provided"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(ProgramArgs, HelpText) {
  EXPECT_EQ(tavrin::kHelp.size(), 149u);
  EXPECT_EQ(std::count(tavrin::kHelp.begin(), tavrin::kHelp.end(), '\n'), 9);
}

}  // namespace
}  // namespace file_args_test
