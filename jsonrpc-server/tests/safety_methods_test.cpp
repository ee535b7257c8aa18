// The safety area against the simulated arm: switches, stored-then-applied settings and their read-outs, and the
// refusal of limits the arm cannot run with.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/config.hpp"
#include "motion_rig.hpp"
#include "orvik/safety.pb.h"
#include "proto/json_mapping.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace file_safety_methods_test {
namespace {

using namespace areas_test;
using orvik::safety::CartesianLimit;
using orvik::safety::CollisionDetector;

// The user's settings store itself, used to compare what is stored with what the methods answer.
// Tests that read RC_SIMU call this first, because the instance exists only once the rig is built.
std::shared_ptr<orvik_kvdb::db::Db> user_cfg() {
  (void)robot_state();  // builds the rig
  return velmar::RC_SIMU.get()->user_cfg().value();
}

// Decodes and re-encodes a literal, so that default fields and number formats match those of a
// reply. If it does not decode, the failure is recorded and the returned text cannot equal a JSON
// answer.
template <class T>
std::string norm(const std::string& json) {
  auto m = orvik_proto::json::from_json<T>(json);
  EXPECT_TRUE(m) << json;
  return m ? orvik_proto::json::to_json(*m).value() : std::string("<undecodable>");
}

// Reads the limits through the method, which answers the capped values; db->get_cart_limit() gives
// the request as it was stored. The two differ once a request exceeds the configuration.
CartesianLimit cart_limit_in_force() {
  auto l = orvik_proto::json::from_json<CartesianLimit>(ok("get_cart_limit"));
  EXPECT_TRUE(l);
  return l ? *l : CartesianLimit{};
}

TEST(SafetyArea, SwitchesTouchNoStore) {
  const auto db = user_cfg();
  const auto before = db->get_collision_detector();
  for (const char* method : {"enable_collision_detector", "disable_collision_detector", "enable_limit", "disable_limit"})
    EXPECT_EQ(ok(method), "{}") << method;
  // The loop ends with both features switched off, so they are switched on again for the tests
  // that follow.
  ok("enable_limit");
  ok("enable_collision_detector");
  EXPECT_EQ(db->get_collision_detector().has_value(), before.has_value());
}

TEST(SafetyArea, CollisionSettingsAreStoredAndApplied) {
  const auto db = user_cfg();
  // Kept as raw reply text, so that it can be sent back unchanged at the end.
  const std::string detector_before = ok("get_collision_detector");
  const std::string diffs_before = ok("get_collision_torque_diff");
  EXPECT_EQ(ok("set_collision_detector", R"({"args":{"action":"STOP_MOVE","pause_time":200,"sensitivity":80}})"), "{}");
  // Must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(db->get_collision_detector());
  EXPECT_EQ(db->get_collision_detector()->sensitivity(), 80u);
  EXPECT_EQ(ok("get_collision_detector"), norm<CollisionDetector>(R"({"action":"STOP_MOVE","pause_time":200,"sensitivity":80})"));

  // Without parameters: every field zero, stored and sent.
  EXPECT_EQ(ok("set_collision_detector"), "{}");
  // ESTOP is the zero value of the action, so it is what a call without parameters selects.
  EXPECT_EQ(db->get_collision_detector()->action(), orvik::safety::ESTOP);
  EXPECT_EQ(db->get_collision_detector()->sensitivity(), 0u);
  EXPECT_EQ(ok("get_collision_detector"), norm<CollisionDetector>("{}"));

  // Six different values, so a swapped or shifted joint would show in the read-out.
  EXPECT_EQ(ok("set_collision_torque_diff", R"({"args":{"diffs":[10,11,12,13,14,15]}})"), "{}");
  EXPECT_EQ(ok("get_collision_torque_diff"), norm<orvik::safety::CollisionTorqueDiff>(R"({"diffs":[10,11,12,13,14,15]})"));

  // An action outside the list does not decode.
  const auto bad = call("set_collision_detector", R"({"args":{"action":"EXPLODE"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);

  // Back to what the other tests of the program expect.
  EXPECT_EQ(ok("set_collision_detector", "[" + detector_before + "]"), "{}");
  EXPECT_EQ(ok("set_collision_torque_diff", "[" + diffs_before + "]"), "{}");
}

TEST(SafetyArea, CartesianLimitsAreCappedAtTheConfiguration) {
  const auto db = user_cfg();  // first: builds the rig
  const auto configured = velmar::RC_SIMU.get()->config.cfg.vqz_limit;

  // Within the configuration: taken as given.
  const std::string lower = R"({"args":{"max_a":)" + std::to_string(configured.max_a / 2) + R"(,"max_v":)" +
                            std::to_string(configured.max_v / 2) + R"(,"eq_radius":0.2}})";
  EXPECT_EQ(ok("set_cart_limit", lower), "{}");
  EXPECT_NEAR(cart_limit_in_force().max_a(), configured.max_a / 2, 1e-6);
  EXPECT_NEAR(cart_limit_in_force().eq_radius(), 0.2, 1e-12);

  // Above it: capped like the joint limits, while the request itself is what is stored.
  EXPECT_EQ(ok("set_cart_limit", R"({"args":{"max_a":1000,"max_v":1000,"eq_radius":0.2}})"), "{}");
  EXPECT_EQ(cart_limit_in_force().max_a(), configured.max_a);
  EXPECT_EQ(cart_limit_in_force().max_v(), configured.max_v);
  EXPECT_EQ(db->get_cart_limit()->max_a(), 1000);

  // A speed or acceleration of 0 is refused by name and not stored: the record keeps the last change taken, the
  // limits in force.
  const auto zero = call("set_cart_limit", R"({"args":{"max_a":0,"max_v":1}})");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, -32001);
  EXPECT_EQ(zero.error().message, "error: set_cart_limit: max_a and max_v must be above 0");
  EXPECT_EQ(db->get_cart_limit()->max_a(), 1000);
  EXPECT_EQ(cart_limit_in_force().max_a(), configured.max_a);
}

TEST(SafetyArea, NonFiniteOrNegativeLimitsAreNeitherStoredNorSent) {
  const auto db = user_cfg();
  // A known valid record to start from: each refused request below must leave both this record and
  // the limits in force as they are.
  ASSERT_EQ(ok("set_cart_limit", R"({"args":{"max_a":1,"max_v":0.5,"eq_radius":0.2}})"), "{}");
  const CartesianLimit in_force = cart_limit_in_force();
  // JSON numbers cannot express NaN or infinity; the protobuf mapping takes them as strings. They
  // therefore decode, and the refusal comes from the check of the values, with -32001 rather than
  // -32602.
  for (const char* params : {
           R"({"args":{"max_a":-1,"max_v":0.5}})",
           R"({"args":{"max_a":1,"max_v":"NaN"}})",
           R"({"args":{"max_a":"Infinity","max_v":0.5}})",
           R"({"args":{"max_a":1,"max_v":0.5,"eq_radius":-0.1}})",
       }) {
    const auto r = call("set_cart_limit", params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().code, -32001) << params;
    EXPECT_EQ(db->get_cart_limit()->max_a(), 1) << params;
    EXPECT_EQ(cart_limit_in_force().max_v(), in_force.max_v()) << params;
  }

  const auto joints = orvik_proto::json::from_json<orvik::safety::JointsLimit>(ok("get_joints_limit"));
  ASSERT_TRUE(joints);
  // The lists below are built with six entries, so that a refusal is due to the bad entry and not
  // to a wrong count.
  ASSERT_EQ(joints->joints_size(), 6);
  for (const char* bad : {R"({"min_position":-1,"max_position":1,"max_a":-1,"max_v":1})",
                          R"({"min_position":-1,"max_position":"NaN","max_a":1,"max_v":1})"}) {
    std::string list = R"({"args":{"joints":[)";
    // Only the third joint is bad, the other five are valid: one bad entry must refuse the whole
    // list.
    for (int i = 0; i < 6; ++i) list += std::string(i ? "," : "") + (i == 2 ? bad : R"({"min_position":-1,"max_position":1,"max_a":1,"max_v":1})");
    list += "]}}";
    const auto r = call("set_joints_limit", list);
    ASSERT_FALSE(r) << list;
    EXPECT_EQ(r.error().code, -32001);
  }
  // Compares the whole reply with the one read before the loop, so a partly applied list, say its
  // first two joints, would show too.
  EXPECT_EQ(ok("get_joints_limit"), orvik_proto::json::to_json(*joints).value());

  // Back to the configured limits for the other tests of the program.
  const auto configured = velmar::RC_SIMU.get()->config.cfg.vqz_limit;
  // Built from the configuration rather than from an earlier reply, because the requests above and
  // in other tests may have lowered the limits in force.
  CartesianLimit back;
  back.set_max_a(configured.max_a);
  back.set_max_v(configured.max_v);
  back.set_eq_radius(configured.eq_radius);
  EXPECT_EQ(ok("set_cart_limit", "[" + orvik_proto::json::to_json(back).value() + "]"), "{}");
}

}  // namespace
}  // namespace file_safety_methods_test
