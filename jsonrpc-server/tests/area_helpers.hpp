#pragma once
// Helpers of the kinematic, dynamic, record and shortcut area tests: the simulated robot's stores, messages
// read from results, and the text of a failed call.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jsonrpc_server/rpc.hpp"
#include "kvdb/db.hpp"
#include "motion_rig.hpp"
#include "proto/json_mapping.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace areas_test {

inline velmar::Velmar& robot() {
  (void)robot_state();  // builds the rig
  return *velmar::RC_SIMU.get();
}
inline std::shared_ptr<orvik_kvdb::db::Db> user_cfg() { return robot().user_cfg().value(); }
inline std::shared_ptr<orvik_kvdb::db::Db> arm_cfg() { return robot().arm_cfg().value(); }

/// The message of a result text (a failed test when it does not read).
template <class M>
M parse(const std::string& json) {
  auto m = orvik_proto::json::from_json<M>(json);
  EXPECT_TRUE(m) << json;
  return m ? std::move(*m) : M{};
}

/// The error of a call expected to fail.
inline jsonrpc_server::rpc::ErrorObject error_of(std::string name, std::optional<std::string> params = {}) {
  auto r = call(name, std::move(params));
  EXPECT_FALSE(r) << name << " answered " << (r ? *r : "");
  return r ? jsonrpc_server::rpc::ErrorObject{} : r.error();
}

/// The "result" of a direct answer text ({"jsonrpc":"2.0","id":..,"result":<json>}), or "".
inline std::string answer_of(const std::string& answer) {
  const auto at = answer.find("\"result\":");
  if (at == std::string::npos || answer.size() < at + 10) return "";
  return answer.substr(at + 9, answer.size() - at - 10);
}

/// {"args": <json>}.
inline std::string args(const std::string& json) { return R"({"args":)" + json + "}"; }

}  // namespace areas_test
