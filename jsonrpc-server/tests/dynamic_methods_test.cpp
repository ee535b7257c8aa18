// The dynamic area against the simulated arm: the payload stored as the status shows it after the change, and
// the gravity vector stored as requested.
#include <gtest/gtest.h>

#include <string>

#include "area_helpers.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/posture.pb.h"

namespace file_dynamic_methods_test {
namespace {

using namespace areas_test;
using orvik::dynamic::Payload;
using orvik::posture::Position;

TEST(DynamicArea, PayloadKeepsAbsentPartsAndIsStoredFromTheStatus) {
  ready_arm();
  EXPECT_EQ(ok("set_payload", args(R"({"mass":1.5,"cog":{"x":0.01,"y":0.02,"z":0.03}})")), "{}");
  const struct {
    std::optional<std::string> params;
    double mass;
  } cases[] = {
      {args(R"({"mass":2.5})"), 2.5},  // the centre of gravity is kept
      {args(R"({"mass":0})"), 0},      // 0 is a value
      {std::nullopt, 0},               // nothing changes; the payload in use is stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.value_or("no params"));
    (void)user_cfg()->set_payload(Payload{});
    EXPECT_EQ(ok("set_payload", c.params), "{}");
    const auto stored = user_cfg()->get_payload();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->mass(), c.mass);
    ASSERT_TRUE(stored->has_cog());
    EXPECT_EQ(stored->cog().z(), 0.03);
    const auto read = parse<Payload>(ok("get_payload"));
    EXPECT_EQ(read.mass(), c.mass);
    EXPECT_EQ(read.cog().y(), 0.02);
  }
  EXPECT_EQ(ok("set_payload", args(R"({"mass":0,"cog":{"x":0,"y":0,"z":0}})")), "{}");
  EXPECT_TRUE(parse<Payload>(ok("get_payload")).has_cog());
}

TEST(DynamicArea, GravityIsStoredAsRequestedAndApplied) {
  ready_arm();
  const Position before = parse<Position>(ok("get_gravity"));
  EXPECT_EQ(ok("set_gravity"), "{}");
  ASSERT_TRUE(user_cfg()->get_gravity());
  EXPECT_EQ(user_cfg()->get_gravity()->z(), 0);
  EXPECT_TRUE(eventually([] { return parse<Position>(ok("get_gravity")).z() == 0; }));

  EXPECT_EQ(ok("set_gravity", args(R"({"x":0,"y":0,"z":-9.5})")), "{}");
  EXPECT_EQ(user_cfg()->get_gravity()->z(), -9.5);
  EXPECT_TRUE(eventually([] { return parse<Position>(ok("get_gravity")).z() == -9.5; }));
  EXPECT_EQ(error_of("set_gravity", args(R"({"z":"down"})")).code, -32602);

  const std::string restore = R"({"x":)" + std::to_string(before.x()) + R"(,"y":)" + std::to_string(before.y()) +
                              R"(,"z":)" + std::to_string(before.z()) + "}";
  EXPECT_EQ(ok("set_gravity", args(restore)), "{}");
}

}  // namespace
}  // namespace file_dynamic_methods_test
