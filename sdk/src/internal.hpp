#pragma once
// Shared by the module's sources: the robot object, request operations and the API method table.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "sdk/module.hpp"
#include "sdk/rpc.hpp"

namespace google::protobuf {
class Message;
}

namespace orvik_sdk::detail {

using R = std::expected<std::shared_ptr<Op>, std::string>;
/// Turns a reply's result (JSON text) into Lua values on the Lua thread.
using Reader = std::function<std::expected<int, std::string>(lua_State* L, const std::string& result)>;

inline constexpr const char* kRobotMeta = "orvik_sdk.Robot";
inline constexpr const char* kSubMeta = "orvik_sdk.RobotSubscription";

/// The robot at argument 1, connected or not; the self-argument error otherwise.
std::expected<std::shared_ptr<rpc::Client>, std::string> self(lua_State* L);

/// One request whose result `rd` turns into Lua values.
R request(lua_State* L, std::string method, std::string params, Reader rd);
/// One request with the message as the only element of its params.
R request(lua_State* L, std::string method, const google::protobuf::Message& req, Reader rd);

/// A request, then, from its result, either the end (a reader and the text it reads) or a second request.
struct Then {
  std::optional<std::pair<std::string, std::string>> next;  ///< method and params of the second request
  Reader rd;
  std::string text;  ///< what rd reads when there is no second request
};
R chain(lua_State* L, std::string method, std::string params, std::function<std::expected<Then, std::string>(const std::string&)> then);

/// "[" + the message's JSON form + "]".
std::expected<std::string, std::string> params_of(const google::protobuf::Message& m);

/// discover_devices: the listening time at argument 1.
R discover_start(lua_State* L, int nargs);

struct Method {
  const char* name;
  Start start;
};
/// The methods that wrap API calls.
std::span<const Method> api_methods();

}  // namespace orvik_sdk::detail
