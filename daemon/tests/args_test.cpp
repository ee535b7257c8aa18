// The command line: options, flips, values, and the error texts that are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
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

// Every error but the help is a refused command line (the process ends with the usage status).
TEST(ProgramArgs, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{"-h"}, Kind::Help, std::string(tavrin::kHelp)},
      {{"-s", "--help", "--bogus"}, Kind::Help, std::string(tavrin::kHelp)},
      {{"--bogus"}, Kind::UnknownFlag, "Unknown flag '-bogus' is provided"},
      {{"--version", "-x"}, Kind::UnknownFlag, "Unknown flag 'x' is provided"},  // read whole before the version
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
    EXPECT_EQ(r.error().refused(), c.kind != Kind::Help) << c.text;
  }
}

// The help says what each option does, in lines a terminal of 80 columns shows whole.
TEST(ProgramArgs, HelpText) {
  const std::string_view help = tavrin::kHelp;
  ASSERT_TRUE(help.ends_with('\n'));
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < help.size();) {
    const std::size_t end = help.find('\n', at);
    lines.push_back(help.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(lines.size(), 11u);
  for (const auto line : lines) EXPECT_LE(line.size(), 80u) << line;
  // The description starts where that of "-h" does, after the option's column.
  const auto first = std::find_if(lines.begin(), lines.end(), [](auto l) { return l.starts_with("    -h,"); });
  ASSERT_NE(first, lines.end());
  const std::size_t column = first->find("Prints");
  ASSERT_NE(column, std::string_view::npos);
  for (const std::string_view option : {"    -h,  --help ", "    -i,  --ini <file> ", "    -s,  --simu ",
                                        "    -v,  --version "}) {
    const auto line = std::find_if(lines.begin(), lines.end(), [&](auto l) { return l.starts_with(option); });
    ASSERT_NE(line, lines.end()) << option;
    EXPECT_GT(line->size(), column + 10) << *line;
    EXPECT_EQ(line->find_first_not_of(' ', option.size()), column) << *line;
  }
}

}  // namespace
}  // namespace file_args_test
