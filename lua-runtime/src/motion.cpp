// The motion library: moves and their waits, moves with a stop condition, point streams, trajectory recording
// and replay, force mode.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lua.hpp>

#include <string_view>

#include "commands.hpp"
#include "lua/state.hpp"
#include "orvik/motion.pb.h"
#include "proto/pose_math.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"

namespace lua::cmd::motion {

namespace asio = boost::asio;
using orvik::motion::MoveParam;
using orvik::posture::Pose;

namespace {

// Binds robot motion to Lua. A starter (`f_*`) checks and converts its arguments while it still
// has the Lua stack, then spawns a coroutine that holds only converted values and reports through
// the call's `Pending`. Depending on the function, a refusal from the robot becomes an error text
// or a plain false. The conditional moves are split in two: a C++ starter queues the motion and
// answers its id, then a Lua chunk races `wait_move` on that id against the script's function.
// That chunk is run once and its result kept in the registry, which has to happen before the three
// `_until` names are published.
constexpr std::string_view kTarget = "lua::cmd::motion";

// ---- operations ---------------------------------------------------------------------------------------------

enum class Move : std::uint8_t { J, L, Hybrid };

// Parameters are taken by value on purpose: the coroutine frame then owns them across each
// suspension, when the starter's locals may be gone. The shared `p` keeps the place for the answer
// alive for as long as the move is being queued.
asio::awaitable<void> op_move(Robot robot, Move kind, Pose pose, MoveParam param, std::shared_ptr<Pending> p) {
  velmar::Result<std::uint32_t> id;
  switch (kind) {
    case Move::J: id = co_await robot.movej(std::move(pose), std::move(param)); break;
    case Move::L: id = co_await robot.movel(std::move(pose), std::move(param)); break;
    case Move::Hybrid: id = co_await robot.move_hybrid(std::move(pose), std::move(param)); break;
  }
  // Only one side of `p` is written: the error text on failure, or the motion id on success. The
  // id is what `wait_move` takes, and the conditional moves rely on that.
  if (!id) p->error = id.error().debug();
  else p->results = {Value::integer(*id)};
}

// Same contract as `op_move`, with the via pose and `rad` added. `op_until` also ends here when it
// has a via pose, so a change to the answer reaches `movec_until` as well.
asio::awaitable<void> op_movec(Robot robot, Pose via, Pose pose, double rad, MoveParam param,
                               std::shared_ptr<Pending> p) {
  auto id = co_await robot.movec(std::move(via), std::move(pose), rad, std::move(param));
  if (!id) p->error = id.error().debug();
  else p->results = {Value::integer(*id)};
}

// The queued move of a conditional move, after the wait for earlier motion.
asio::awaitable<void> op_until(std::optional<Robot> sync, Robot robot, Move kind, std::optional<Pose> via, Pose pose,
                               double rad, MoveParam param, std::shared_ptr<Pending> p) {
  // An empty `sync` means there is nothing to wait for, and the move is queued straight away. The
  // wait has to come before the queueing, or the condition would be watched while earlier motion
  // is still running.
  if (sync) co_await lua::exec::wait_for(*sync);
  // The presence of `via` picks the kind of move: with it `kind` is ignored, without it `rad` is
  // ignored. `p` is handed on, so the inner operation writes the motion id or the error.
  if (via) co_await op_movec(std::move(robot), std::move(*via), std::move(pose), rad, std::move(param), std::move(p));
  else co_await op_move(std::move(robot), kind, std::move(pose), std::move(param), std::move(p));
}

// Leaves `p` untouched, so the sleep gives neither a result nor an error.
asio::awaitable<void> op_sleep(std::chrono::milliseconds d, std::shared_ptr<Pending> /*p*/) {
  // The wait below uses `as_tuple`, which delivers the timer's error code as a value. A cancelled
  // timer therefore does not throw out of the wait; the code is dropped because the caller has no
  // use for it.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> op_point(Robot robot, std::vector<orvik::motion::JointMove> data, double duration,
                               std::shared_ptr<Pending> p) {
  auto id = co_await robot.move_pvat(std::move(data), duration);
  // Success is answered as true and the id is dropped, unlike the other moves. A script cannot
  // pass the result of a point stream to `wait_move`.
  if (!id) p->error = id.error().debug();
  else p->results = {Value::boolean(true)};
}

asio::awaitable<void> op_move_trajectory(Robot robot, std::string name, std::shared_ptr<Pending> p) {
  auto id = co_await robot.move_trajectory(std::move(name), "");
  if (!id) p->error = id.error().debug();
  else p->results = {Value::integer(*id)};
}

// Every failure of the robot ends as false here and its text is dropped; `p->error` is never set.
asio::awaitable<void> op_force_mode(std::optional<Robot> sync, Robot robot, Pose limit, vqz_wrench wrench,
                                    std::shared_ptr<Pending> p) {
  // The limit is run through forward kinematics before the wait for earlier motion. If that fails,
  // the script gets false at once, and neither the wait nor `force_mode` is reached.
  auto cart = co_await robot.kinematics_forward(std::move(limit));
  if (!cart) {
    p->results = {Value::boolean(false)};
    co_return;
  }
  if (sync) co_await lua::exec::wait_for(*sync);
  auto r = co_await robot.force_mode(std::move(*cart), wrench);
  p->results = {Value::boolean(r.has_value())};
}

// ---- argument helpers ----------------------------------------------------------------------------------------

// a, v, t and r at positions `first` to `first` + 3 (r only when `with_radius`).
std::expected<MoveParam, std::string> move_param(lua_State* L, int first, bool with_radius) {
  // The scripts give acceleration first and velocity second. With `first` = 2, as in `movej`, a is
  // read at 2, v at 3, t at 4 and r at 5; with `first` = 4, as in `movec`, they are at 4, 5, 6 and
  // 7. The first argument that fails ends the reading, so its error is the one reported.
  auto a = arg_f64(L, first);
  if (!a) return std::unexpected(std::move(a.error()));
  auto v = arg_f64(L, first + 1);
  if (!v) return std::unexpected(std::move(v.error()));
  auto t = arg_opt_f64(L, first + 2);
  if (!t) return std::unexpected(std::move(t.error()));
  std::optional<double> r;
  // Without a radius the position after t is not read at all. The conditional moves need this,
  // because their function stands there.
  if (with_radius) {
    auto rr = arg_opt_f64(L, first + 3);
    if (!rr) return std::unexpected(std::move(rr.error()));
    r = *rr;
  }
  MoveParam param;
  param.set_velocity(*v);
  param.set_acc(*a);
  // An absent time or radius is sent as 0, so the robot side cannot tell a missing value from an
  // explicit 0.
  param.set_time(t->value_or(0.0));
  param.set_radius(r.value_or(0.0));
  return param;
}

// A trajectory name is the end of a record's key: it must not be able to name a path.
bool plain_trajectory_name(std::string_view name) {
  // Both characters are searched over the full length of the name. A Lua string may hold a NUL,
  // and code that reads it as a C string would stop there: "run\0x" would turn into "run". An
  // empty name passes.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---- moves ---------------------------------------------------------------------------------------------------

template <Move kind>
void f_move(lua_State* L, Call& c) {
  // Only the type is checked here, so that a wrong first argument is reported before the later
  // ones. The contents of the table are converted further down.
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  auto param = move_param(L, 2, true);
  if (!param) return c.fail(std::move(param.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // The conversion needs the arm's joint count, so it can only follow the robot lookup. A failed
  // lookup is therefore reported before a malformed pose.
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  if (!pose) return c.fail(std::move(pose.error()));
  c.spawn(op_move(std::move(*robot), kind, std::move(*pose), std::move(*param), c.pending()));
}

// Stack positions are via 1, pose 2, rad 3, then a, v, t and r from 4 to 7. Both tables are
// type-checked before any number is read, and the poses are converted last because they need the
// robot.
void f_movec(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  if (auto t = arg_table(L, 2); !t) return c.fail(std::move(t.error()));
  auto rad = arg_f64(L, 3);
  if (!rad) return c.fail(std::move(rad.error()));
  auto param = move_param(L, 4, true);
  if (!param) return c.fail(std::move(param.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto via = convert::table2pose(L, 1, robot->joint_count());
  if (!via) return c.fail(std::move(via.error()));
  auto pose = convert::table2pose(L, 2, robot->joint_count());
  if (!pose) return c.fail(std::move(pose.error()));
  c.spawn(op_movec(std::move(*robot), std::move(*via), std::move(*pose), *rad, std::move(*param), c.pending()));
}

// The first half of a conditional move: the automatic synchronisation, then the move (never blended); answers
// the motion id. The pose tables are read before the wait (the state is not touched while it waits); their
// errors are raised after it. The watch is the Lua part below.
template <Move kind>
void f_until_queue(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  auto param = move_param(L, 2, false);
  if (!param) return c.fail(std::move(param.error()));
  // The function is not called or kept here; the Lua part receives it separately. Checking it now
  // refuses a wrong argument before any motion is queued, when there would be nothing to watch it
  // with.
  if (auto f = arg_function(L, 5); !f) return c.fail(std::move(f.error()));
  auto sync = lua::exec::auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  // From here on a failure must go through `fail_after_sync` with `sync`; a plain `c.fail` would
  // raise the error without the wait for earlier motion.
  if (!pose) return fail_after_sync(c, std::move(*sync), std::move(pose.error()));
  // With no via pose `op_until` follows `kind`, and the 0.0 for `rad` is never used.
  c.spawn(op_until(std::move(*sync), std::move(*robot), kind, std::nullopt, std::move(*pose), 0.0, std::move(*param),
                   c.pending()));
}

void f_until_queue_c(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  if (auto t = arg_table(L, 2); !t) return c.fail(std::move(t.error()));
  auto rad = arg_f64(L, 3);
  if (!rad) return c.fail(std::move(rad.error()));
  auto param = move_param(L, 4, false);
  if (!param) return c.fail(std::move(param.error()));
  // The function is at 7 here: via 1, pose 2, rad 3, then a, v and t at 4 to 6.
  if (auto f = arg_function(L, 7); !f) return c.fail(std::move(f.error()));
  auto sync = lua::exec::auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto via = convert::table2pose(L, 1, robot->joint_count());
  if (!via) return fail_after_sync(c, std::move(*sync), std::move(via.error()));
  auto pose = convert::table2pose(L, 2, robot->joint_count());
  if (!pose) return fail_after_sync(c, std::move(*sync), std::move(pose.error()));
  // `Move::J` only fills the parameter. The via pose is set, so `op_until` takes the `movec`
  // branch and does not look at the kind.
  c.spawn(op_until(std::move(*sync), std::move(*robot), Move::J, std::move(*via), std::move(*pose), *rad,
                   std::move(*param), c.pending()));
}

// The pause between two checks of a conditional move's function. It bounds how late a condition is
// noticed: a longer sleep lets the arm travel further before `skip_move` is sent. Scripts do not
// get it as a global.
void f_sleep10(lua_State*, Call& c) { c.spawn(op_sleep(std::chrono::milliseconds(10), c.pending())); }

// ---- waits and control -------------------------------------------------------------------------------------

void f_pause_move(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.pause_move(); });
}
void f_resume_move(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.resume_move(); });
}
void f_skip_move(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.skip_move(); });
}
void f_stop_move(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.stop_move(); });
}

// Serves both as the global `wait_move` and as the wait inside the conditional moves, which pass
// the id they have just queued. A change to its arguments or its answer affects both.
void f_wait_move(lua_State* L, Call& c) {
  auto id = lua::rt::arg_opt_u32(L, 1);
  if (!id) return c.fail(std::move(id.error()));
  // A missing id is sent as 0. The value is copied into the lambda, so nothing in it refers to
  // this function's locals.
  spawn_flag(L, c, false, [id = id->value_or(0)](const Robot& r) { return r.wait_move(id); });
}

// ---- point streams -------------------------------------------------------------------------------------------

// A velocity or acceleration argument: one number for every joint, or a table of one number per joint.
std::expected<std::vector<double>, std::string> per_joint(lua_State* L, int n, std::size_t joints) {
  // The switch looks at the real type, without Lua's string to number coercion: 0.5 is accepted
  // and "0.5" is an error. With six joints the number 0.5 becomes six entries of 0.5. A table
  // keeps its own length, which the caller has to check.
  switch (lua_type(L, n)) {
    case LUA_TNUMBER: return std::vector<double>(joints, lua_tonumber(L, n));
    case LUA_TTABLE: return convert::table2numbers(L, n);
    default: return std::unexpected(std::string("error converting Lua value to number or table"));
  }
}

// move_pt (no v, no a), move_pvt (v at 2), move_pvat (v at 2, a at 3); t follows them.
template <int Lists>
void f_point(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  // The time moves right by one for each list before it: position 2 for `move_pt`, 3 for
  // `move_pvt` and 4 for `move_pvat`.
  auto t = arg_f64(L, 2 + Lists);
  if (!t) return c.fail(std::move(t.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto read = convert::table2jpose(L, 1, robot->joint_count());
  if (!read) return c.fail(std::move(read.error()));
  const std::vector<double> p = std::move(*read);
  // The zeros are what is sent for a list the function does not take: `move_pt` sends velocity and
  // acceleration 0, `move_pvt` acceleration 0.
  std::vector<double> v(p.size(), 0.0), a(p.size(), 0.0);
  if constexpr (Lists >= 1) {
    auto r = per_joint(L, 2, p.size());
    if (!r) return c.fail(std::move(r.error()));
    v = std::move(*r);
  }
  if constexpr (Lists >= 2) {
    auto r = per_joint(L, 3, p.size());
    if (!r) return c.fail(std::move(r.error()));
    a = std::move(*r);
  }
  // A point for fewer or more joints than the arm has would drive the missing ones to 0 rad.
  if (p.size() != robot->joint_count() || v.size() != p.size() || a.size() != p.size()) {
    return c.answer({Value::boolean(false)});
  }
  std::vector<orvik::motion::JointMove> data(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    data[k].set_pose(p[k]);
    data[k].set_velocity(v[k]);
    data[k].set_acc(a[k]);
  }
  c.spawn(op_point(std::move(*robot), std::move(data), *t, c.pending()));
}

// ---- trajectories --------------------------------------------------------------------------------------------

void f_start_record_trajectory(lua_State* L, Call& c) {
  auto d = arg_opt_f64(L, 1);
  if (!d) return c.fail(std::move(d.error()));
  // Without an argument 0.0 is sent. The first parameter is fixed at 1 and cannot be chosen by the
  // script.
  spawn_flag(L, c, false, [d = d->value_or(0.0)](const Robot& r) { return r.start_record_trajectory(1, d); });
}

void f_end_record_trajectory(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // A refused name is logged and answered with false, in line with the flag this function normally
  // answers. `move_trajectory` answers an id instead, so there the same refusal is raised as an
  // error.
  if (!plain_trajectory_name(*name)) {
    util::log::warn(kTarget, "end_record_trajectory: a name holding \"/\" or NUL is refused");
    return c.answer({Value::boolean(false)});
  }
  c.spawn(op_flag(std::nullopt,
                  [r = std::move(*robot), name = std::move(*name)] { return r.end_record_trajectory(name, ""); },
                  c.pending()));
}

void f_move_trajectory(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // Checked after the robot lookup, so a script with both problems sees the lookup's error.
  if (!plain_trajectory_name(*name)) {
    return c.fail(velmar::Error::custom("invalid trajectory name").debug());
  }
  c.spawn(op_move_trajectory(std::move(*robot), std::move(*name), c.pending()));
}

// ---- force ---------------------------------------------------------------------------------------------------

void f_set_force_kind(lua_State* L, Call& c) {
  auto kind = lua::rt::arg_i32(L, 1);
  if (!kind) return c.fail(std::move(kind.error()));
  auto address = arg_opt_u8(L, 2);
  if (!address) return c.fail(std::move(address.error()));
  std::uint32_t sensor = 0;
  // Only these four kinds are passed on as they are; anything else, negative numbers included, is
  // sent as 0 and not reported. For example 11 stays 11, while 3 and -1 both become 0. A new kind
  // has to be added here before scripts can select it.
  if (*kind == 1 || *kind == 2 || *kind == 11 || *kind == 21) sensor = static_cast<std::uint32_t>(*kind);
  spawn_flag(L, c, false, [sensor, a = address->value_or(170)](const Robot& r) { return r.set_force_kind(sensor, a); });
}

void f_force_mode(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  if (auto t = arg_table(L, 2); !t) return c.fail(std::move(t.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto limit = convert::table2pose(L, 1, robot->joint_count());
  if (!limit) return c.fail(std::move(limit.error()));
  const vqz_wrench wrench = convert::table2wrench(L, 2);
  // Taken only after the tables have been converted. A bad limit can thus fail at once with
  // `c.fail`, without the `fail_after_sync` step the conditional moves need.
  auto sync = lua::exec::auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  c.spawn(op_force_mode(std::move(*sync), std::move(*robot), std::move(*limit), wrench, c.pending()));
}

void f_end_force_mode(lua_State* L, Call& c) {
  spawn_flag(L, c, true, [](const Robot& r) { return r.end_force_mode(); });
}

template <int Which>
void f_force_set(lua_State* L, Call& c) {
  auto v = arg_f64(L, 1);
  if (!v) return c.fail(std::move(v.error()));
  // `Which` is fixed at compile time, so each instance keeps a single return statement and the
  // lambda's return type is that of the one call left. The numbers must match the names in
  // `register_functions`.
  spawn_flag(L, c, false, [v = *v](const Robot& r) {
    if constexpr (Which == 0) return r.force_mode_set_damping(v);
    else if constexpr (Which == 1) return r.force_mode_set_mass(v);
    else if constexpr (Which == 2) return r.force_mode_set_force_threshold(v);
    else return r.force_mode_set_torque_threshold(v);
  });
}

// x, y, z, then the angles about x, y and z.
vqz_twist limit_of(const Pose& p) {
  vqz_twist t{};
  t.trans.x = p.cart().position().x();
  t.trans.y = p.cart().position().y();
  t.trans.z = p.cart().position().z();
  // The pose holds its rotation in another form than angles, so the three angles are computed back
  // from it here.
  const auto e = proto::pose::into_euler(p.cart().rotation());
  t.rot.x = e.x();
  t.rot.y = e.y();
  t.rot.z = e.z();
  return t;
}

// The first table is the lower bound and the second the upper one. Both are Cartesian and need no
// joint count, so they are converted without looking up the robot first.
void f_force_mode_set_limit(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  if (auto t = arg_table(L, 2); !t) return c.fail(std::move(t.error()));
  auto min = convert::table2cpose(L, 1);
  if (!min) return c.fail(std::move(min.error()));
  auto max = convert::table2cpose(L, 2);
  if (!max) return c.fail(std::move(max.error()));
  spawn_flag(L, c, false,
             [lo = limit_of(*min), hi = limit_of(*max)](const Robot& r) { return r.force_mode_set_limit(lo, hi); });
}

// ---- the conditional moves' watch ------------------------------------------------------------------------------

// Its argument is the table of the internal host functions; it returns the three conditional moves.
constexpr std::string_view kUntilLua = R"lua(
local I = ...
local resume, status, yield, create = coroutine.resume, coroutine.status, coroutine.yield, coroutine.create
local pack, unpack, error, collect = table.pack, table.unpack, error, collectgarbage
local wait_move, skip_move, sleep = I.wait_move, I.skip_move, I.sleep

-- Runs a coroutine to its end; its waits are handed on to whoever drives the caller.
local function drive(co)
  local r = pack(resume(co))
  while true do
    if not r[1] then error(r[2], 0) end
    if status(co) == "dead" then return unpack(r, 2, r.n) end
    r = pack(resume(co, yield(unpack(r, 2, r.n))))
  end
end

-- The motion wait and the condition loop, until the first of them ends; the wait is polled first.
local function race(id, f)
  local wait = create(function() return wait_move(id) end)
  local cond = create(function()
    while true do
      if drive(create(f)) then
        skip_move()
        return true
      end
      sleep()
    end
  end)
  while true do
    local a = pack(resume(wait))
    if not a[1] then return false, a[2] end
    if status(wait) == "dead" then return true, a[2] end
    local b = pack(resume(cond))
    if not b[1] then return false, b[2] end
    if status(cond) == "dead" then return true, b[2] end
    local waits = {}
    for k = 2, a.n do waits[#waits + 1] = a[k] end
    for k = 2, b.n do waits[#waits + 1] = b[k] end
    yield(unpack(waits))
  end
end

-- The activity that lost is dropped here; collecting it cancels what it was waiting for.
local function watch(id, f)
  local ok, r = race(id, f)
  collect("collect")
  collect("collect")
  if not ok then error(r, 0) end
  return r
end

local F = {}
local queue_j, queue_l, queue_c = I.queue_j, I.queue_l, I.queue_c
function F.movej_until(pose, a, v, t, f) return watch(queue_j(pose, a, v, t, f), f) end
function F.movel_until(pose, a, v, t, f) return watch(queue_l(pose, a, v, t, f), f) end
function F.movec_until(via, pose, rad, a, v, t, f) return watch(queue_c(via, pose, rad, a, v, t, f), f) end
return F
)lua";

// Registry slot of the table of conditional moves. `until_entry` writes it and
// `register_functions` reads it.
constexpr const char* kUntilKey = "orvik.motion_until";

// Must run inside a protected call: loading, table creation and running the chunk can all raise
// Lua errors, which would otherwise reach the panic handler.
int until_entry(lua_State* L) {
  // Mode "t" accepts source text only. On failure the message is already on top of the stack,
  // where `lua_error` takes it from.
  if (luaL_loadbufferx(L, kUntilLua.data(), kUntilLua.size(), "=motion", "t") != LUA_OK) return lua_error(L);
  // Created above the loaded chunk, so that it is the chunk's one argument when `lua_call` runs.
  lua_createtable(L, 0, 6);
  const std::pair<const char*, lua::rt::Starter> internal[] = {
      {"wait_move", f_wait_move},          {"skip_move", f_skip_move},          {"sleep", f_sleep10},
      {"queue_j", f_until_queue<Move::J>}, {"queue_l", f_until_queue<Move::L>}, {"queue_c", f_until_queue_c},
  };
  // The chunk copies these functions into its own locals. A script that later replaces the global
  // `skip_move` or `wait_move` does not change how a conditional move is watched.
  for (const auto& [name, start] : internal) {
    lua::rt::push_host_function(L, start, true);
    lua_setfield(L, -2, name);
  }
  // Takes the chunk and its argument off the stack and leaves the returned table, which the next
  // line stores.
  lua_call(L, 1, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, kUntilKey);
  return 0;
}

}  // namespace

std::expected<void, std::string> register_functions(lua_State* L) {
  lua_pushcfunction(L, until_entry);
  // This has to succeed before the loop below, which copies the conditional moves out of the
  // registry.
  if (auto r = lua::pcall(L, 0, 0); !r) return std::unexpected(std::move(r.error().text));
  const Fn before[] = {
      {"pause_move", f_pause_move}, {"resume_move", f_resume_move},     {"skip_move", f_skip_move},
      {"stop_move", f_stop_move},   {"wait_move", f_wait_move},         {"movej", f_move<Move::J>},
      {"movel", f_move<Move::L>},   {"move_hybrid", f_move<Move::Hybrid>}, {"movec", f_movec},
  };
  if (auto r = set_all(L, before); !r) return r;
  // These names must match the fields the Lua chunk puts in its result table; a function added
  // there stays out of scripts' reach until it is listed here.
  for (const char* name : {"movej_until", "movel_until", "movec_until"}) {
    if (auto r = lua::exec::set_global_from_registry(L, kUntilKey, name); !r) return r;
  }
  const Fn after[] = {
      {"move_pt", f_point<0>},
      {"move_pvt", f_point<1>},
      {"move_pvat", f_point<2>},
      {"start_record_trajectory", f_start_record_trajectory},
      {"end_record_trajectory", f_end_record_trajectory},
      {"move_trajectory", f_move_trajectory},
      {"set_force_kind", f_set_force_kind},
      {"force_mode", f_force_mode},
      {"end_force_mode", f_end_force_mode},
      {"force_mode_set_damping", f_force_set<0>},
      {"force_mode_set_mass", f_force_set<1>},
      {"force_mode_set_force_threshold", f_force_set<2>},
      {"force_mode_set_torque_threshold", f_force_set<3>},
      {"force_mode_set_limit", f_force_mode_set_limit},
  };
  // As with the steps above, a failure is returned to the caller, and globals set by earlier steps
  // stay in place.
  return set_all(L, after);
}

}  // namespace lua::cmd::motion
