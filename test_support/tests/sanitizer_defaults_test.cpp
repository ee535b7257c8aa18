// The sanitizers' options compiled into the test executables (cmake/sanitizer_defaults.cpp) reach the runtimes
// with none of the sanitizers' variables in the environment, as CTest starts a case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace file_sanitizer_defaults_test {
namespace {

#if defined(ORVIK_ADDRESS_UNDEFINED_SANITIZERS)
volatile int largest = INT_MAX;

// This executable's own sources carry the undefined-behaviour checks.
int overflow() {
  const int v = largest;
  return v + 1;
}

TEST(SanitizerDefaults, AnUndefinedBehaviourReportShowsItsStack) {
  // The undefined-behaviour sanitizer reads its options when it first reports: in the child, which runs this
  // executable again without UBSAN_OPTIONS.
  ::unsetenv("UBSAN_OPTIONS");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)overflow(), "signed integer overflow.*#0 0x");
}
#endif

#if defined(ORVIK_THREAD_SANITIZER)
/// What this executable prints when run with `options` as its only sanitizer options, listing its tests.
std::string run_self(const std::string& options) {
  std::array<char, 4096> exe{};
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return "";
  const std::string command = "env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS " + options + " '" +
                              std::string(exe.data(), static_cast<std::size_t>(n)) +
                              "' --gtest_filter=- --gtest_list_tests 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  std::array<char, 4096> buf{};
  for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), got);
  ::pclose(p);
  return out;
}

/// The value a runtime's flag list ("\t<flag>\n\t\t- <description> (Current Value: <value>)") gives `flag`;
/// "(absent)" when the flag is not listed.
std::string current_value(const std::string& help, const std::string& flag) {
  const auto at = help.find("\t" + flag + "\n");
  if (at == std::string::npos) return "(absent)";
  const std::string key = "(Current Value: ";
  const auto v = help.find(key, at);
  if (v == std::string::npos) return "(absent)";
  const auto end = help.find(")\n", v);
  return help.substr(v + key.size(), end - v - key.size());
}

TEST(SanitizerDefaults, ThreadSanitizerOptionsAreInEffect) {
  // With "help=1" the thread sanitizer lists its flags and their values when the process starts.
  const std::string tsan = run_self("TSAN_OPTIONS=help=1");
  EXPECT_EQ(current_value(tsan, "halt_on_error"), "false") << tsan;
  EXPECT_EQ(current_value(tsan, "second_deadlock_stack"), "true") << tsan;
  EXPECT_TRUE(current_value(tsan, "suppressions").ends_with("/cmake/tsan.supp")) << tsan;
}
#endif

}  // namespace
}  // namespace file_sanitizer_defaults_test
