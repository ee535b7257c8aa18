// The arm library: velocity factor, payload, gravity, TCP, TCP force and teach mode. The setters go through the
// robot handle, which applies the value and stores it for start-up; the getters read the latest snapshot.
#include <lua.hpp>

#include "commands.hpp"
#include "controller/status/status.hpp"
#include "orvik/dynamic.pb.h"
#include "rc/error.hpp"

namespace lua::cmd::arm {

namespace asio = boost::asio;
using orvik::posture::Pose;

namespace {

// Host functions here turn Lua arguments into robot commands and snapshot values into Lua results.
// A setter checks its argument, reads the synchronisation choice, converts the table and picks the
// robot, then spawns an operation that waits if needed and answers with a flag. A getter needs no
// operation: it picks the robot and answers straight away. Operations get copies of the converted
// values, so nothing on the Lua stack is touched after the host function returns.
asio::awaitable<void> op_set_tcp(std::optional<Robot> sync, Robot robot, Pose pose, std::shared_ptr<Pending> p) {
  if (sync) co_await lua::exec::wait_for(*sync);
  auto cart = co_await robot.kinematics_forward(std::move(pose));
  // A pose that cannot be turned into a Cartesian one answers false to the script instead of
  // raising an error.
  if (!cart) {
    p->results = {Value::boolean(false)};
    co_return;
  }
  auto r = co_await robot.set_tcp(std::move(*cart));
  p->results = {Value::boolean(r.has_value())};
}

// set_payload (mass at 1, centre of mass at 2) and set_payload_cog (centre of mass at 1). The table is read after
// need_auto_sync and before the wait itself; its conversion error is raised after the wait.
void spawn_payload(lua_State* L, Call& c, bool with_mass) {
  // Stays empty for set_payload_cog, so the robot handle receives a centre of mass without a mass.
  std::optional<double> mass;
  if (with_mass) {
    auto m = arg_f64(L, 1);
    if (!m) return c.fail(std::move(m.error()));
    mass = *m;
  }
  const int n = with_mass ? 2 : 1;
  // A wrong argument type fails here at once; only errors found inside the table are held back
  // until after the wait.
  if (auto t = arg_table(L, n); !t) return c.fail(std::move(t.error()));
  auto sync = lua::exec::auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  // Converted now, while the table is still on the stack; the spawned operation works on the copy.
  auto cog = convert::table2position(L, n);
  if (!cog) return fail_after_sync(c, std::move(*sync), std::move(cog.error()));
  // The robot is picked after the conversion, so a bad table is reported even when no robot can be
  // had.
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_flag(std::move(*sync),
                  [r = std::move(*robot), mass, cog = std::move(*cog)] { return r.set_payload(mass, cog); },
                  c.pending()));
}

void f_set_tcp_force(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  // This conversion has no error path, since a missing or non-numeric component counts as 0:
  // {force_z = 5} gives the force (0, 0, 5) and no torque.
  const vqz_wrench w = convert::table2wrench(L, 1);
  // False skips the automatic synchronisation, so the command does not wait for queued motion
  // first.
  spawn_flag(L, c, false, [w](const Robot& r) { return r.set_tcp_force(w); });
}

void f_get_tcp_force(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({convert::wrench2table(robot->get_status()->tcp_force)});
}

void f_set_velocity_factor(lua_State* L, Call& c) {
  auto f = lua::rt::arg_i32(L, 1);
  if (!f) return c.fail(std::move(f.error()));
  // True lets need_auto_sync decide whether queued motion ends before the new factor is applied.
  spawn_flag(L, c, true, [f = *f](const Robot& r) { return r.set_velocity_factor(f); });
}

void f_get_velocity_factor(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({Value::integer(robot->get_velocity_factor())});
}

void f_set_payload(lua_State* L, Call& c) { spawn_payload(L, c, true); }

void f_set_payload_mass(lua_State* L, Call& c) {
  auto m = arg_f64(L, 1);
  if (!m) return c.fail(std::move(m.error()));
  // The empty second argument marks the centre of mass as not given, the counterpart of the empty
  // mass in set_payload_cog.
  spawn_flag(L, c, true, [m = *m](const Robot& r) { return r.set_payload(m, std::nullopt); });
}

void f_set_payload_cog(lua_State* L, Call& c) { spawn_payload(L, c, false); }

void f_set_gravity(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  auto sync = lua::exec::auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  // Read before the wait, as in spawn_payload, with a conversion error passed on to
  // fail_after_sync.
  auto g = convert::table2position(L, 1);
  if (!g) return fail_after_sync(c, std::move(*sync), std::move(g.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_flag(std::move(*sync), [r = std::move(*robot), g = std::move(*g)] { return r.set_gravity(g); }, c.pending()));
}

void f_get_payload(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // One copy of the payload feeds both fields, so mass and cog belong to the same reading.
  const auto payload = robot->get_payload();
  Value t;
  t.kind = Value::Kind::Record;
  // The result nests one table in another, for example {mass = 1.5, cog = {x = 0, y = 0, z =
  // 0.1}}.
  t.record = {{"mass", Value::number(payload.mass())}, {"cog", convert::position2table(payload.cog())}};
  c.answer({std::move(t)});
}

void f_get_payload_mass(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({Value::number(robot->get_payload().mass())});
}

void f_get_payload_cog(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({convert::position2table(robot->get_payload().cog())});
}

void f_get_gravity(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({convert::position2table(robot->get_gravity())});
}

void f_set_tcp(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  auto sync = lua::exec::auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  // The robot comes before the conversion here, because a joint pose can only be checked against
  // the arm's joint count. A missing robot is therefore reported ahead of a bad pose, the reverse
  // of set_payload.
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  if (!pose) return fail_after_sync(c, std::move(*sync), std::move(pose.error()));
  // The pose may still be a joint pose at this point; op_set_tcp does the forward kinematics after
  // the wait.
  c.spawn(op_set_tcp(std::move(*sync), std::move(*robot), std::move(*pose), c.pending()));
}

void f_get_tcp(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({convert::cart2table(robot->get_tcp())});
}

void f_teach_mode(lua_State* L, Call& c) {
  // Neither entering nor leaving teach mode waits for queued motion.
  spawn_flag(L, c, false, [](const Robot& r) { return r.teach_mode(); });
}

void f_end_teach_mode(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.end_teach_mode(); });
}

}  // namespace

std::expected<void, std::string> register_functions(lua_State* L) {
  const Fn fns[] = {
      {"set_tcp_force", f_set_tcp_force},
      {"get_tcp_force", f_get_tcp_force},
      {"set_velocity_factor", f_set_velocity_factor},
      {"get_velocity_factor", f_get_velocity_factor},
      {"set_payload", f_set_payload},
      {"set_payload_mass", f_set_payload_mass},
      {"set_payload_cog", f_set_payload_cog},
      {"set_gravity", f_set_gravity},
      {"get_payload", f_get_payload},
      {"get_payload_mass", f_get_payload_mass},
      {"get_payload_cog", f_get_payload_cog},
      {"get_gravity", f_get_gravity},
      {"set_tcp", f_set_tcp},
      {"get_tcp", f_get_tcp},
      {"teach_mode", f_teach_mode},
      {"end_teach_mode", f_end_teach_mode},
  };
  return set_all(L, fns);
}

}  // namespace lua::cmd::arm
