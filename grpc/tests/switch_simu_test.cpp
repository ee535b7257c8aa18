// The simulation switch file: its written form, the forms it accepts and refuses, and the file handling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "orvik_grpc/switch_simu.hpp"
#include "test_support/temp_root.hpp"

namespace file_switch_simu_test {
namespace {

using orvik_grpc::switch_simu::SwitchSimu;

TEST(SwitchSimu, WrittenForm) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((SwitchSimu{true, {0.0, 1.5, -1.25}}.to_json()), R"({"simu":true,"pose":[0.0,1.5,-1.25]})");
  EXPECT_EQ((SwitchSimu{false, {}}.to_json()), R"({"simu":false,"pose":[]})");
  // A value that is not finite is written as 0.0, so that the file still reads back.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const SwitchSimu odd{true, {nan, inf, -inf, 0.1}};
  EXPECT_EQ(odd.to_json(), R"({"simu":true,"pose":[0.0,0.0,0.0,0.1]})");
  // Reading back gives zeros where the values were not finite, so the result is compared with
  // those zeros and not with `odd`.
  EXPECT_EQ(SwitchSimu::parse(odd.to_json()), (SwitchSimu{true, {0, 0, 0, 0.1}}));
}

TEST(SwitchSimu, RoundTripKeepsEveryBit) {
  // Values that a short or fixed number format would lose: a sum that needs 17 digits, a very
  // small and a very large exponent, and a negative zero.
  const SwitchSimu s{true, {0.1 + 0.2, -1e-300, 3.141592653589793, 1e22, -0.0}};
  const auto back = SwitchSimu::parse(s.to_json());
  ASSERT_TRUE(back);
  // Stops the test on a difference in length, since the loop indexes both lists.
  ASSERT_EQ(back->pose.size(), s.pose.size());
  for (std::size_t i = 0; i < s.pose.size(); ++i) EXPECT_EQ(back->pose[i], s.pose[i]) << i;
}

TEST(SwitchSimu, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    // nullopt means that the text has to be refused.
    std::optional<SwitchSimu> want;
  };
  // An object may have its members in any order, and unknown ones are ignored, but "simu" and
  // "pose" must each appear exactly once. A list is read by position and needs exactly two
  // elements. Text after the value is refused, and so is 1e999, which overflows a double, instead
  // of becoming infinity.
  const Case cases[] = {
      {R"({"simu":true,"pose":[1,2.5]})", SwitchSimu{true, {1, 2.5}}},
      {" \t\r\n{ \"pose\" : [ ] , \"simu\" : false , \"x\": {\"y\": [1, null]} }\n ", SwitchSimu{false, {}}},
      {R"([true,[0.5,-1]])", SwitchSimu{true, {0.5, -1}}},
      {R"([true,[0.5],1])", std::nullopt},
      {R"([true])", std::nullopt},
      {R"({"simu":1,"pose":[]})", std::nullopt},
      {R"({"simu":true})", std::nullopt},
      {R"({"pose":[]})", std::nullopt},
      {R"({"simu":true,"pose":[],"pose":[]})", std::nullopt},
      {R"({"simu":true,"simu":true,"pose":[]})", std::nullopt},
      {R"({"simu":true,"pose":[1,null]})", std::nullopt},
      {R"({"simu":true,"pose":"1"})", std::nullopt},
      {R"({"simu":true,"pose":[]} x)", std::nullopt},
      {R"({"simu":true,"pose":[]}{})", std::nullopt},
      {R"(true)", std::nullopt},
      {"", std::nullopt},
      {R"({"simu":true,"pose":[1e999]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SwitchSimu::parse(c.text), c.want) << c.text;
}

TEST(SwitchSimu, SaveAndLoadUnderTheDataRoot) {
  test_support::TempRoot root;
  EXPECT_EQ(SwitchSimu::load(), SwitchSimu{});  // absent
  const auto dir = root.path() / "data/override/rc";
  // The directory has to exist before save(), which does not create it.
  std::filesystem::create_directories(dir);
  const SwitchSimu s{true, {0.25, -0.5, 1.0}};
  s.save();
  std::ifstream in(dir / "simu.json");
  std::ostringstream text;
  text << in.rdbuf();
  // The file holds exactly the text of to_json(), without a newline at the end.
  EXPECT_EQ(text.str(), s.to_json());
  EXPECT_EQ(SwitchSimu::load(), s);
  // Replaced whole: the shorter form leaves nothing of the longer one.
  SwitchSimu{false, {}}.save();
  EXPECT_EQ(SwitchSimu::load(), SwitchSimu{});
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "simu.json"));
  // No file under the temporary name may be left beside the real one after a save.
  EXPECT_FALSE(std::filesystem::exists(dir / "simu.json.tmp"));
}

TEST(SwitchSimu, UnreadableFilesGiveTheDefault) {
  test_support::TempRoot root;
  const auto dir = root.path() / "data/override/rc";
  std::filesystem::create_directories(dir);
  const auto file = dir / "simu.json";
  // Not UTF-8.
  std::ofstream(file, std::ios::binary) << "{\"simu\":true,\"pose\":[],\"\xff\":1}";
  // The text says "simu":true, so a reader that let the bad byte pass would return something other
  // than the default.
  EXPECT_EQ(SwitchSimu::load(), SwitchSimu{});
  // Larger than the cap (valid JSON otherwise).
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The parser ignores the unknown "pad" member, so only the size of over 70 KiB can make this
    // file refused.
    out << "{\"simu\":true,\"pose\":[]," << "\"pad\":\"" << std::string(70 * 1024, 'a') << "\"}";
  }
  EXPECT_EQ(SwitchSimu::load(), SwitchSimu{});
  // Not a regular file.
  std::filesystem::remove(file);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so load()
  // has to return the default without waiting. The old file is removed first because mkfifo fails
  // on an existing name.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(SwitchSimu::load(), SwitchSimu{});
  std::filesystem::remove(file);
  // Saving into a missing directory reports nothing and creates nothing.
  std::filesystem::remove_all(root.path() / "data");
  SwitchSimu{true, {1}}.save();
  // The parent directories are gone as well, so a save() that created them would show up here.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace file_switch_simu_test
