// The quality area: the access check before anything happens, the refused box model, and an identity record
// written whole (no staged files left) that reads back and reaches the controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "area_helpers.hpp"
#include "controller/status/status.hpp"
#include "orvik/quality.pb.h"
#include "proto/identity.hpp"

namespace file_quality_methods_test {
namespace {

using namespace areas_test;
namespace fs = std::filesystem;

// A known pair of the access check under this message.
constexpr const char* kMessage = "Qk4mZ8rT2v";
constexpr const char* kAuth = R"("auth":{"time":"1700000000","auth":"CB73C1AE3F12BB9C688603D3F0ED48FF415C1915"})";

std::string with_auth(const std::string& info) {
  return args("{" + std::string(kAuth) + (info.empty() ? "" : R"(,"info":)" + info) + "}");
}

TEST(QualityArea, RefusedWithoutAValidAuth) {
  ::setenv("ORVIK_QUALITY_AUTH_MESSAGE", kMessage, 1);
  (void)robot();
  const fs::path dir = proto::identity::Settings::from_env().directory();
  for (const std::string method : {"box_test", "init_robot"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(method).message, "Invalid Auth");
    EXPECT_EQ(error_of(method, args("{}")).message, "Invalid Auth");
    for (const char* bad : {"cb73c1ae3f12bb9c688603d3f0ed48ff415c191", "cb73c1ae3f12bb9c688603d3f0ed48ff415c19150",
                            "cb73c1ae3f12bb9c688603d3f0ed48ff415c1914"}) {
      EXPECT_EQ(error_of(method, args(R"({"auth":{"time":"1700000000","auth":")" + std::string(bad) + R"("}})")).message,
                "Invalid Auth");
    }
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(error_of("init_robot", with_auth(R"({"box_model":"QZ7"})")).message, "error: invalid box model");
  EXPECT_FALSE(fs::exists(dir));
}

TEST(QualityArea, InitRobotWritesTheRecordPairWhole) {
  ::setenv("ORVIK_QUALITY_AUTH_MESSAGE", kMessage, 1);
  (void)robot();
  const auto reply = parse<orvik::quality::InitRobotResponse>(
      ok("init_robot", with_auth(R"({"name":"cell-3","mac":"00:11","box_sn":"B1","arm_model":"X6Q1","arm_sn":"A9"})")));
  EXPECT_EQ(reply.cup().size(), 32u);

  const auto settings = proto::identity::Settings::from_env();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(settings.directory())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // The two files, and no staged ".new" file or lock left behind but the lock file the saver keeps.
  for (const auto& f : files) EXPECT_FALSE(f.ends_with(proto::identity::kStagedSuffix)) << f;
  EXPECT_TRUE(fs::exists(settings.directory() / proto::identity::kKeyFileName));
  EXPECT_TRUE(fs::exists(settings.directory() / proto::identity::kRecordFileName));
  orvik::system::RobotInfo back;
  ASSERT_TRUE(proto::identity::load(back, settings));
  EXPECT_EQ(back.name(), "cell-3");
  EXPECT_EQ(back.arm_sn(), "A9");
  EXPECT_EQ(back.arm_model(), orvik::system::X6Q1);
  // The controller holds it too.
  EXPECT_TRUE(eventually([] { return robot().get_status()->robot_info.name.view() == "cell-3"; }));

  // Written again: the new pair replaces the old one.
  ok("init_robot", with_auth(R"({"name":"cell-4"})"));
  ASSERT_TRUE(proto::identity::load(back, settings));
  EXPECT_EQ(back.name(), "cell-4");
  EXPECT_EQ(back.arm_model(), orvik::system::X6P1);
}

}  // namespace
}  // namespace file_quality_methods_test
