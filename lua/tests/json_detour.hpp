#pragma once
// The message conversion through JSON text (see json_detour.cpp): the reference that the direct
// conversion is compared with in tests and benchmarks.
#include <expected>

#include "lua/convert.hpp"

namespace lua_test::detour {

lua::conv::Result<void> read_message(lua_State* L, int idx, google::protobuf::Message& out);
std::expected<void, lua::Error> push_message(lua_State* L, const google::protobuf::Message& m);

}  // namespace lua_test::detour
