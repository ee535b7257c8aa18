// The status library: values of the robot's latest status snapshot. Nothing is queued and nothing waits.
#include <lua.hpp>

#include "commands.hpp"
#include "rc/error.hpp"

namespace lua::cmd::status {

namespace {

// The getter is a template argument, so each instance is a plain function without captured state
// and can stand directly in the table of register_functions.
template <std::vector<double> (Robot::*Get)() const>
void f_numbers(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({number_list(((*robot).*Get)())});
}

// Differs from f_numbers only in the shape of the answer: joint positions go out as a joint table,
// the form op_inverse also builds, while speeds, accelerations, torques and temperatures stay
// plain lists.
template <std::vector<double> (Robot::*Get)() const>
void f_joints(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({convert::joints2table(((*robot).*Get)())});
}

// Uses the converter of the posture results, but adds no `ok` field.
template <velmar::cmd::CartesianPose (Robot::*Get)() const>
void f_pose(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({convert::cart2table(((*robot).*Get)())});
}

void f_get_robot_mode(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // The mode reaches the script as its bare number, so scripts depend on the enum's values.
  c.answer({Value::integer(static_cast<std::int32_t>(robot->get_robot_mode()))});
}

void f_get_joint_temp(lua_State* L, Call& c) {
  auto index = arg_usize(L, 1);
  if (!index) return c.fail(std::move(index.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  const auto temps = robot->get_joint_temperatures();
  // The index counts from 1, and one outside the list gives 0.0 instead of an error. With six
  // temperatures, 1 reads temps[0], 6 reads temps[5], and 0 or 7 gives 0.0. The lower bound must
  // be tested first, as 0 - 1 would wrap around in an unsigned index.
  const double t = *index >= 1 && *index <= temps.size() ? temps[*index - 1] : 0.0;
  c.answer({Value::number(t)});
}

}  // namespace

std::expected<void, std::string> register_functions(lua_State* L) {
  // get_joint_torques and get_actual_joint_torques are two names for the same getter, so a change
  // to one entry should consider the other.
  const Fn fns[] = {
      {"get_robot_mode", f_get_robot_mode},
      {"get_actual_joint_positions", f_joints<&Robot::get_actual_joint_positions>},
      {"get_actual_joint_speeds", f_numbers<&Robot::get_actual_joint_speeds>},
      {"get_actual_joint_acc", f_numbers<&Robot::get_actual_joint_acc>},
      {"get_actual_tcp_pose", f_pose<&Robot::get_actual_tcp_pose>},
      {"get_actual_flange_pose", f_pose<&Robot::get_actual_flange_pose>},
      {"get_target_joint_positions", f_joints<&Robot::get_target_joint_positions>},
      {"get_target_joint_speeds", f_numbers<&Robot::get_target_joint_speeds>},
      {"get_target_joint_acc", f_numbers<&Robot::get_target_joint_acc>},
      {"get_target_tcp_pose", f_pose<&Robot::get_target_tcp_pose>},
      {"get_joint_torques", f_numbers<&Robot::get_actual_joint_torques>},
      {"get_actual_joint_torques", f_numbers<&Robot::get_actual_joint_torques>},
      {"get_target_joint_torques", f_numbers<&Robot::get_target_joint_torques>},
      {"get_joint_temperatures", f_numbers<&Robot::get_joint_temperatures>},
      {"get_joint_temp", f_get_joint_temp},
  };
  return set_all(L, fns);
}

}  // namespace lua::cmd::status
