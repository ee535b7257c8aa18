// The claw area against the simulated arm: an uninitialised claw refuses to move, its values read from the
// snapshot by address, and the wait for a claw value.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "area_helpers.hpp"
#include "controller/status/status.hpp"
#include "orvik/claw.pb.h"

namespace file_claw_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;

// Both setters are called with parameters and without; all four calls must end in the same
// refusal, so leaving out the parameters does not get round the initialisation check.
TEST(ClawArea, AnUninitialisedClawRefusesToMove) {
  ready_arm();
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"set_claw", args(R"({"force":40,"amplitude":30})")},
           {"set_claw", std::nullopt},
           {"set_claw_ao", std::nullopt},  // AMPLITUDE 0
           {"set_claw_ao", args(R"({"address":"ACTUAL_FORCE","value":3})")},
       }) {
    const auto e = error_of(method, params);
    EXPECT_EQ(e.code, -32001) << method;
    EXPECT_EQ(e.message, "cmd error: Faild(ClawUninit)") << method;
  }
}

TEST(ClawArea, ValuesByAddress) {
  (void)robot();
  const auto claw = parse<orvik::claw::Claw>(ok("get_claw"));
  EXPECT_EQ(claw.weight(), 0.0);
  EXPECT_EQ(claw.force(), robot().get_status()->claw_force_sent);
  EXPECT_EQ(claw.amplitude(), robot().get_status()->claw_amplitude);

  // Sends {"args":{"address":"FORCE"}}, for example, and unwraps the number from the response
  // message; a failed parse yields a default message after failing the test.
  const auto value = [](const char* address) {
    return parse<orvik::claw::GetClawAiResponse>(ok("get_claw_ai", args(std::string(R"({"address":")") + address + "\"}")))
        .value();
  };
  EXPECT_EQ(value("FORCE"), claw.force());
  // ACTUAL_FORCE is expected to equal FORCE, the sent force of the snapshot, not a separate
  // measurement.
  EXPECT_EQ(value("ACTUAL_FORCE"), claw.force());
  EXPECT_EQ(value("AMPLITUDE"), claw.amplitude());
  for (const char* zero : {"VOLTAGE", "DISTANCE", "DO", "WEIGHT", "SAVE_TRAVEL"}) EXPECT_EQ(value(zero), 0.0) << zero;

  // The address must be an enum name here: the number 42 is refused as invalid params (-32602), as
  // is a repeated address key below, even with another key in between.
  EXPECT_EQ(error_of("get_claw_ai", args(R"({"address":42})")).code, -32602);
  EXPECT_EQ(error_of("get_claw_ai", args(R"({"address":"FORCE","x":1,"address":"DO"})")).code, -32602);
}

TEST(ClawArea, WaitEndsAtTheFirstSnapshotThatMeetsTheCondition) {
  (void)robot();
  const double force = robot().get_status()->claw_force_sent;
  // std::to_string keeps six decimals (0 becomes "0.000000"), so the EQ wait below can only end if
  // the force survives that rounding.
  const std::string at = std::to_string(force);
  EXPECT_EQ(ok("wait_claw_ai", args(R"({"address":"FORCE","relation":"GTE","value":)" + at + "}")), "{}");
  EXPECT_EQ(ok("wait_claw_ai", args(R"({"address":"FORCE","value":)" + at + "}")), "{}");  // EQ

  // Never met: the call stays open (the snapshots go on).
  auto never = start_call("wait_claw_ai", args(R"({"address":"FORCE","relation":"LT","value":)" + at + "}"));
  // A force is never less than itself, so only a timeout shows the call still waiting.
  EXPECT_EQ(never.wait_for(300ms), std::future_status::timeout);
  // In IEEE arithmetic any number != NaN is true, so a bare comparison would end this wait at
  // once; the call must stay open instead.
  auto nan = start_call("wait_claw_ai", args(R"({"address":"FORCE","relation":"NEQ","value":"NaN"})"));
  EXPECT_EQ(nan.wait_for(300ms), std::future_status::timeout);
}

}  // namespace
}  // namespace file_claw_methods_test
