// The hardware area on the simulated robot: images are read only from ".hardware" of the user file root, the
// controller's refusal of a transfer is answered, and the progress comes from the status.
#include <gtest/gtest.h>

#include <string>

#include "services_rig.hpp"
#include "test_support/files.hpp"

namespace file_hardware_methods_test {
namespace {

using namespace areas_test;

std::string ota(const std::string& file, int address = 1, int partition = 0) {
  return args(R"({"file":")" + file + R"(","address":)" + std::to_string(address) + R"(,"partition":)" +
              std::to_string(partition) + "}");
}

TEST(HardwareArea, ImagesComeFromTheFirmwareDirectory) {
  services();
  test_support::write_text(file_root() / ".hardware/joint.bin", std::string(1024, '\x5a'));
  test_support::write_text(file_root() / "outside.bin", "x");

  EXPECT_EQ(error_of("start_ota", ota("missing.bin")).message.rfind("io error: ", 0), 0u);
  // An empty name is the directory itself, which does not read as an image.
  EXPECT_EQ(error_of("start_ota", ota("")).message, "io error: Os { code: 21, kind: Other, message: \"Is a directory\" }");
  for (const char* escape : {"../outside.bin", "/../../outside.bin"}) {
    SCOPED_TRACE(escape);
    EXPECT_EQ(error_of("start_ota", ota(escape)).code, -32001);
  }
  // The image is read and sent; the unpowered arm refuses the transfer.
  const auto e = error_of("start_ota", ota("/joint.bin", 1, 0));
  EXPECT_EQ(e.message.rfind("cmd error: Faild(", 0), 0u) << e.message;
  // Values outside the lists are refused before anything runs.
  EXPECT_EQ(error_of("start_ota", ota("/joint.bin", 1, 7)).code, -32602);
  EXPECT_EQ(ok("get_ota_state"), R"({"step":"NONE","progress":0})");
}

}  // namespace
}  // namespace file_hardware_methods_test
