// Stored items, the LED ring, voice and fan, the lamp status and the Lua state of robotc.RobotController.
#include "public_state_ops.hpp"

namespace orvik_grpc {

namespace {

using google::protobuf::Empty;

}  // namespace

// ---- Stored items ------------------------------------------------------------------------------------------------

AsyncReply<robotc::CmdId> set_storage_item(GRpcServer srv, robotc::StorageItem req) {
  // The key is checked before the robot is looked up, so a bad key gives the same INVALID_ARGUMENT
  // whether or not a robot is available.
  if (!velmar::cmd::Robot::check_item_key(req.key())) co_return std::unexpected(invalid_argument("key"));
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // The write is awaited, so CmdId 0 here means that set_item succeeded; a failure becomes the
  // reply's status, unlike in the IO setters.
  if (auto r = co_await robot->set_item(req.key(), req.value()); !r) co_return std::unexpected(map_err(r.error()));
  co_return cmd_id_zero();
}

AsyncReply<robotc::StorageItem> get_storage_item(GRpcServer srv, robotc::StorageItemIndex req) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // Reading an item is a plain call without co_await, so this handler does not suspend on it.
  auto v = robot->get_item(req.key());
  if (!v) co_return std::unexpected(map_err(v.error()));
  robotc::StorageItem out;
  out.set_key(req.key());
  out.set_value(std::move(*v));
  co_return out;
}

AsyncReply<robotc::StorageItems> get_storage_items(GRpcServer srv, robotc::GetStorageItemsRequest req) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  auto items = robot->get_items(req.prefix());
  if (!items) co_return std::unexpected(map_err(items.error()));
  robotc::StorageItems out;
  // The binding is not const so that each value can be moved into the reply instead of copied. The
  // items keep the order get_items gave them.
  for (auto& [key, value] : *items) {
    robotc::StorageItem* item = out.add_items();
    item->set_key(key);
    item->set_value(std::move(value));
  }
  co_return out;
}

// ---- LED ring, voice, fan ---------------------------------------------------------------------------------------------

AsyncReply<robotc::CmdId> set_led(GRpcServer srv, robotc::LedStatus req) {
  // The LED message is built in full before the robot lookup. Colours are appended in request
  // order, repeats included.
  orvik::led::LedData led;
  led.set_mode(static_cast<orvik::led::LedMode>(req.mode()));
  led.set_speed(static_cast<orvik::led::LedSpeed>(req.speed()));
  for (const std::int32_t c : req.color()) led.add_colors(static_cast<orvik::led::LedColor>(c));
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_led(std::move(led)));
}

AsyncReply<robotc::CmdId> set_voice(GRpcServer srv, robotc::VoiceStatus req) {
  // Voices 0 to 15 pass through; anything else, such as 16 or -1, becomes OFF rather than an
  // error.
  const auto voice = req.voice() >= 0 && req.voice() <= 15 ? static_cast<orvik::led::VoiceKind>(req.voice())
                                                          : orvik::led::OFF;
  // A volume outside 0 to 3 is muted, not clamped: 3 stays 3, but 4 gives MUTE.
  const auto volume = req.volume() >= 0 && req.volume() <= 3 ? static_cast<orvik::led::Volume>(req.volume())
                                                            : orvik::led::MUTE;
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_voice(voice, volume));
}

AsyncReply<robotc::CmdId> set_fan(GRpcServer srv, robotc::FanStatus req) {
  // Only 1 and 2 are passed on. Every other number, 0 and 3 included, becomes HOLD_FAN, so the
  // call does not refuse a request for its fan value.
  const auto mode = req.fan() == 1 || req.fan() == 2 ? static_cast<orvik::led::FanMode>(req.fan())
                                                     : orvik::led::HOLD_FAN;
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_fan(mode));
}

AsyncReply<robotc::LampStatus> get_lamp_status(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  const auto s = robot->get_status();
  robotc::LampStatus out;
  // Taking the mutable pointer creates the sub-message, so the reply carries an LED part even when
  // its fields are all 0.
  robotc::LedStatus* led = out.mutable_led();
  led->set_mode(static_cast<std::int32_t>(s->current_led.mode));
  led->set_speed(static_cast<std::int32_t>(s->current_led.speed));
  for (const std::uint32_t c : s->current_led.colors) led->add_color(static_cast<std::int32_t>(c));
  out.mutable_voice();  // the voice is not read back: always voice 0, volume 0
  out.mutable_fan()->set_fan(static_cast<std::int32_t>(s->current_fan));
  co_return out;
}

// ---- Lua state ---------------------------------------------------------------------------------------------------------

AsyncReply<robotc::LuaStatus> get_lua_state(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  const auto s = robot->get_status();
  robotc::LuaStatus out;
  // The tests below run in order of priority and the first match wins: a robot that is both paused
  // and in emergency stop reports 2, not 3. State 0 is what remains when none applies.
  std::int32_t state = 0;
  if (s->paused) {
    state = 2;
  } else if (s->estop_reason != controller::status::EstopReason::None) {
    state = 3;
  } else if (s->arm_stopped) {
    state = 4;
  } else if (auto main = has_main_task(*robot); main && *main) {
    // The main task is asked about only after the three stop conditions have been ruled out. If
    // that query fails, its error is dropped and the state stays 0.
    state = 1;
  }
  out.set_state(state);
  // The pose comes from the same snapshot as the stop flags. Position and rotation each have their
  // own presence flag, and a missing one is sent as zeros, so the client cannot tell it from a
  // true zero.
  const auto& p = s->tcp_pose;
  robotc::Pr* pr = out.mutable_pose();
  pr->mutable_position()->set_x(p.has_position ? p.position.x : 0.0);
  pr->mutable_position()->set_y(p.has_position ? p.position.y : 0.0);
  pr->mutable_position()->set_z(p.has_position ? p.position.z : 0.0);
  // The angles are crossed over: r takes gamma, p takes beta and y takes alpha. With alpha 0.3,
  // beta 0.2 and gamma 0.1 the reply holds r 0.1, p 0.2, y 0.3.
  pr->mutable_rotation()->set_r(p.has_rotation ? p.rotation.gamma : 0.0);
  pr->mutable_rotation()->set_p(p.has_rotation ? p.rotation.beta : 0.0);
  pr->mutable_rotation()->set_y(p.has_rotation ? p.rotation.alpha : 0.0);
  // Appends every joint of the snapshot in its order; the reply's joint count is whatever the
  // snapshot holds.
  out.mutable_joint_pose()->mutable_joints()->Add(s->joint_actual_pos.begin(), s->joint_actual_pos.end());
  co_return out;
}

}  // namespace orvik_grpc
