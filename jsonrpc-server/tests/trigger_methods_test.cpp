// The trigger area: adding, replacing and removing the trigger of a condition, the list in table order, the two
// robot sides' separate tables, and the refusal of functions that are not in the list.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "area_helpers.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/trigger.pb.h"
#include "rc/error.hpp"
#include "task/apps.hpp"
#include "test_support/run_coro.hpp"

namespace file_trigger_methods_test {
namespace {

using namespace areas_test;
using orvik::trigger::Triggers;

/// Starts the apps of both sides once (on the simulated robot: only the tables are used; their tasks are never
/// run) and builds the rig.
void start_apps() {
  static const bool started = [] {
    static auto* io = new boost::asio::io_context();
    velmar::app::start_apps(robot(), /*simu=*/true, *io);
    velmar::app::start_apps(robot(), /*simu=*/false, *io);
    return true;
  }();
  (void)started;
}

/// The real side's trigger table, called directly.
jsonrpc_server::rpc::MethodResult call_real(const std::string& name, std::optional<std::string> params = {}) {
  static const auto* table = new jsonrpc_server::rpc::Methods(jsonrpc_server::trigger_methods({/*simu=*/false}));
  const auto* entry = table->find(name);
  EXPECT_NE(entry, nullptr) << name;
  std::optional<std::string_view> view;
  if (params) view = *params;
  return test_support::run(entry->method(view));
}

/// The triggers of a get_triggers result, each as "<condition JSON> -> <function number>".
std::vector<std::string> listed(const std::string& result) {
  std::vector<std::string> out;
  const Triggers list = parse<Triggers>(result);
  for (const auto& t : list.triggers()) {
    EXPECT_TRUE(t.has_condition());
    out.push_back(orvik_proto::json::to_json(t.condition()).value() + " -> " +
                  std::to_string(t.function()));
  }
  return out;
}

std::string trigger(const std::string& condition, const std::string& function) {
  return args(R"({"condition":)" + condition + R"(,"function":)" + function + "}");
}

const std::string kFlange2Click3 = R"({"button":{"device":"FLANGE_BTN","pin":2},"status":{"state":"CLICK","time":3}})";

TEST(TriggerArea, SetAddsReplacesAndRemoves) {
  start_apps();
  const auto defaults = listed(ok("get_triggers"));
  ASSERT_EQ(defaults.size(), 4u);

  EXPECT_EQ(ok("set_trigger", trigger(kFlange2Click3, R"("SHORT_TASK3")")), "{}");
  auto now = listed(ok("get_triggers"));
  ASSERT_EQ(now.size(), 5u);
  const auto added = std::find_if(now.begin(), now.end(), [](const std::string& s) { return s.ends_with(" -> 13"); });
  ASSERT_NE(added, now.end());
  EXPECT_NE(added->find(R"("pin":2)"), std::string::npos) << *added;

  // The same condition written otherwise (a number for the function): replaced, still one entry.
  EXPECT_EQ(ok("set_trigger", trigger(kFlange2Click3, "19")), "{}");
  now = listed(ok("get_triggers"));
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(std::count_if(now.begin(), now.end(), [](const std::string& s) { return s.ends_with(" -> 19"); }), 1);
  EXPECT_EQ(std::count_if(now.begin(), now.end(), [](const std::string& s) { return s.ends_with(" -> 13"); }), 0);

  // Nothing changes: no condition, no parameters at all, the removal of a condition not in the table.
  for (const std::optional<std::string>& params :
       {std::optional<std::string>(args(R"({"function":"SET_ZERO"})")), std::optional<std::string>(),
        std::optional<std::string>(trigger(R"({"button":{"device":"ROBOT_BTN","pin":7}})", R"("NONE")"))}) {
    SCOPED_TRACE(params.value_or("no params"));
    EXPECT_EQ(ok("set_trigger", params), "{}");
    EXPECT_EQ(listed(ok("get_triggers")), now);
  }

  EXPECT_EQ(ok("set_trigger", trigger(kFlange2Click3, R"("NONE")")), "{}");
  EXPECT_EQ(listed(ok("get_triggers")), defaults);
}

TEST(TriggerArea, ListFollowsTheConditionOrder) {
  start_apps();
  const auto defaults = listed(ok("get_triggers"));
  // Added in an order unlike the table's.
  const std::vector<std::pair<std::string, int>> added = {
      {R"({"pressed":[{"device":"SHOULDER","pin":1}]})", 11},                                                // one part, no button
      {R"({"button":{"device":"ROBOT_BTN","pin":0},"status":{"state":"UP","time":9}})", 12},                   // one part, time 9
      {R"({"button":{"device":"ROBOT_BTN","pin":0},"status":{"state":"UP","time":1},)"
       R"("pressed":[{"device":"SHOULDER","pin":0},{"device":"ROBOT_BTN","pin":1}]})", 14},                    // three parts
      {R"({"button":{"device":"ROBOT_BTN","pin":3},"status":{"state":"CLICK","time":9}})", 15},                // one part, time 9, CLICK
  };
  for (const auto& [c, f] : added) EXPECT_EQ(ok("set_trigger", trigger(c, std::to_string(f))), "{}");
  std::vector<int> order;
  const Triggers list = parse<Triggers>(ok("get_triggers"));
  for (const auto& t : list.triggers()) order.push_back(t.function());
  // Three parts; then the defaults with the shoulder held (two parts: SET_ZERO at time 5, CHANGE_POWER); then
  // one part by time and state, higher first; the defaults of flange button 1 (time 0: LONG_DOWN before UP);
  // last the condition without a firing button.
  const std::vector<int> expected = {14, 3, 4, 15, 12, 1, 2, 11};
  EXPECT_EQ(order, expected);

  for (const auto& [c, f] : added) EXPECT_EQ(ok("set_trigger", trigger(c, R"("NONE")")), "{}");
  EXPECT_EQ(listed(ok("get_triggers")), defaults);
}

TEST(TriggerArea, EachSideHasItsOwnTable) {
  start_apps();
  const auto real_before = call_real("get_triggers");
  ASSERT_TRUE(real_before);
  EXPECT_EQ(ok("set_trigger", trigger(kFlange2Click3, R"("CHANGE_POWER")")), "{}");
  EXPECT_EQ(listed(ok("get_triggers")).size(), 5u);
  EXPECT_EQ(call_real("get_triggers"), real_before);

  // And the other way round.
  ASSERT_TRUE(call_real("set_trigger", trigger(kFlange2Click3, R"("SHORT_TASK1")")));
  EXPECT_EQ(listed(call_real("get_triggers").value()).size(), 5u);
  const auto simu = listed(ok("get_triggers"));
  EXPECT_EQ(std::count_if(simu.begin(), simu.end(), [](const std::string& s) { return s.ends_with(" -> 11"); }), 0);

  EXPECT_EQ(ok("set_trigger", trigger(kFlange2Click3, R"("NONE")")), "{}");
  ASSERT_TRUE(call_real("set_trigger", trigger(kFlange2Click3, "0")));
  EXPECT_EQ(call_real("get_triggers"), real_before);
}

TEST(TriggerArea, FunctionsOutsideTheListAreRefused) {
  start_apps();
  const auto before = ok("get_triggers");
  for (const char* f : {R"("EXPLODE")", "7", "20", "-1", R"("short_task3")"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(error_of("set_trigger", trigger(kFlange2Click3, f)).code, -32602);
  }
  EXPECT_EQ(error_of("set_trigger", args(R"({"condition":{"button":{"device":"NOWHERE"}},"function":1})")).code, -32602);
  EXPECT_EQ(ok("get_triggers"), before);
}

}  // namespace
}  // namespace file_trigger_methods_test
