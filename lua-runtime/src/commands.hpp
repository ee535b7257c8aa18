#pragma once
// The robot command libraries of the script runtime: motion, posture, arm, status, system, safety and motor,
// and the table forms they share (lua::cmd::convert). Each library's `register_functions` sets its functions
// as globals of a state, in its fixed order, and stops at the first failure. Every function is a host
// function (lua_runtime/host.hpp): it reads its arguments without raising, picks its robot
// (lua::exec::get_rc_cmd) and then answers or waits in an operation on the state's executor.
//
// Thread: the thread of the state.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal.hpp"
#include "lua_runtime/host.hpp"
#include "orvik/posture.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "vqz/types.h"

#include <lua.hpp>

struct lua_State;

namespace lua::cmd {

using lua::rt::Call;
using lua::rt::Pending;
using lua::rt::Value;
using velmar::cmd::Robot;

// ---- Arguments (positions from 1; errors are the whole Lua error text, "bad argument #<n>: ...") ----------

using lua::rt::arg_f64;
using lua::rt::arg_opt_f64;
using lua::rt::arg_opt_u8;
/// A non-negative integer of the machine word.
inline std::expected<std::uint64_t, std::string> arg_usize(lua_State* L, int n) {
  return lua::args::integer<std::uint64_t>(L, n, "usize");
}
/// The argument must be a table (nothing is read from it here).
std::expected<void, std::string> arg_table(lua_State* L, int n);
/// nil, a missing argument or a table: whether it is a table.
std::expected<bool, std::string> arg_opt_table(lua_State* L, int n);
std::expected<void, std::string> arg_function(lua_State* L, int n);
/// A list of booleans (a sequence of booleans); nil or a missing argument gives the empty list.
std::expected<std::vector<bool>, std::string> arg_bools(lua_State* L, int n);

// ---- Shared operations ---------------------------------------------------------------------------------------

using lua::exec::op_flag;

/// Starts op_flag over `f(robot)` for a host function: `sync_first` reads `need_auto_sync` first.
template <class F>
void spawn_flag(lua_State* L, Call& c, bool sync_first, F f);

/// Ends the call with `error` after the wait for queued motion (`sync`; at once without it): a table argument's
/// conversion error comes after the automatic synchronisation of its command.
void fail_after_sync(Call& c, std::optional<Robot> sync, std::string error);

/// A sequence of floats.
Value number_list(std::span<const double> v);

/// A library's host functions, set as globals by the runtime's table setter.
using lua::exec::Fn;
using lua::exec::set_all;

// ---- Libraries ------------------------------------------------------------------------------------------------

namespace motion {
std::expected<void, std::string> register_functions(lua_State* L);
}
namespace posture {
std::expected<void, std::string> register_functions(lua_State* L);
}
namespace arm {
std::expected<void, std::string> register_functions(lua_State* L);
}
namespace status {
std::expected<void, std::string> register_functions(lua_State* L);
}
namespace system {
std::expected<void, std::string> register_functions(lua_State* L);
}
namespace safety {
std::expected<void, std::string> register_functions(lua_State* L);
}
namespace motor {
std::expected<void, std::string> register_functions(lua_State* L);
}

// ---- Table forms -----------------------------------------------------------------------------------------------
// Readers take the table at `idx` (a table: the callers have checked the argument) and read it as ordinary Lua
// indexing does (metamethods included), inside a protected call; they leave the stack as it was. A number is a
// Lua number or a numeral string. Writers build the result as a Value, pushed when the call ends.

namespace convert {

using orvik::posture::CartesianPose;
using orvik::posture::Pose;

/// Whether element 1 holds a value (not nil). Errors: a metamethod's.
std::expected<bool, std::string> has_first(lua_State* L, int idx);
/// Element `index`, or the field `key`, when it is a number.
std::optional<double> field_number(lua_State* L, int idx, lua_Integer index);
std::optional<double> field_number(lua_State* L, int idx, const char* key);
/// "j1", "j2", ... "j10" up to the first key that is missing or not a number. Only for conversions that move
/// nothing and ask nothing of the robot (sdk_pose); every robot operation reads with the form below.
std::vector<double> table2jpose(lua_State* L, int idx);
/// The joint pose of a table for an arm of `joints` joints: "j1" to "jN" must each hold a number, else the
/// error names the first that does not ("missing \"j3\" in the joint pose table (the robot has 6 joints, \"j1\"
/// to \"j6\")", or its conversion error); later keys up to "j10" are read while present, so a table for a
/// longer arm reaches the robot handle whole and is refused there. A misspelt key ("J3") is a missing one.
std::expected<std::vector<double>, std::string> table2jpose(lua_State* L, int idx, std::size_t joints);
/// Elements 6, 5, 4 (angles about x, y, z), then 1, 2, 3 (x, y, z), each a number; the first that is not gives
/// the conversion error. A "base" holding a Cartesian pose table becomes the pose's frame (kinds CUSTOM); any
/// other "base" is ignored.
std::expected<Pose, std::string> table2cpose(lua_State* L, int idx);
/// Cartesian when element 1 is not nil, else a joint pose read by table2jpose for an arm of `joints` joints.
std::expected<Pose, std::string> table2pose(lua_State* L, int idx, std::size_t joints);
/// Elements 1, 2, 3 when element 1 is not nil, else "x", "y", "z".
std::expected<orvik::posture::Position, std::string> table2position(lua_State* L, int idx);
/// The sequence from element 1 to the first nil (at most 64 elements, more than any arm has joints), each
/// element a number (else its conversion error).
std::expected<std::vector<double>, std::string> table2numbers(lua_State* L, int idx);
/// The six named components; a missing or non-number one is 0.
vqz_wrench table2wrench(lua_State* L, int idx);

/// "j1" ... "jN".
Value joints2table(std::span<const double> joints);
/// x, y, z (0 without a position), then the Euler Z-Y-X angles about z, y, x (0 without a rotation).
Value cart2table(const CartesianPose& p);
Value wrench2table(const vqz_wrench& w);
/// "x", "y", "z".
Value position2table(const orvik::posture::Position& p);

}  // namespace convert

}  // namespace lua::cmd

// ---- Templates ------------------------------------------------------------------------------------------------

namespace lua::cmd {

template <class F>
void spawn_flag(lua_State* L, Call& c, bool sync_first, F f) {
  auto sync = sync_first ? lua::exec::auto_sync_robot(L) : std::expected<std::optional<Robot>, std::string>();
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_flag(std::move(*sync), [r = std::move(*robot), f = std::move(f)] { return f(r); }, c.pending()));
}

}  // namespace lua::cmd
