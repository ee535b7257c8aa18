/*
 * Carries out the robot's private gRPC methods and binds them to their names. A typical unary
 * handler converts the request into controller types, fetches the side's robot, awaits a command
 * and answers an empty response or the mapped error; the read methods build their reply from a
 * status snapshot or from what the handle returns. Firmware and voice uploads share one coroutine,
 * which starts the transfer, turns status snapshots into progress items and powers the arm on at
 * the end, leaving that to a detached task if the client goes first. The robot and its status hold
 * the state between calls, so a handler that edits a stored list takes the side's settings gate
 * before reading it.
 */
#include "private_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include "controller/status/watcher_async.hpp"
#include "notification.hpp"
#include "orvik/hardware.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/system.pb.h"
#include "orvik_grpc/switch_simu.hpp"
#include "proto/pose_math.hpp"
#include "rc/cmd/peripherals.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/tool.hpp"
#include "task/interaction.hpp"
#include "robotc/arm.pb.h"
#include "robotc/common.pb.h"
#include "robotc/io.pb.h"
#include "robotc/status.pb.h"
#include "robotc/test.pb.h"
#include "robotc/update.pb.h"
#include "util/version.hpp"

namespace orvik_grpc::pcs {

namespace asio = boost::asio;
using Snapshot = controller::status::Status;

// ---- conversions -------------------------------------------------------------------------------------------

std::optional<orvik::posture::Position> install_gravity(std::int32_t direction) {
  // Each case sets one axis and the others stay 0: direction 0 gives (0, 0, -9.8) and direction 2
  // gives (0, 9.8, 0).
  orvik::posture::Position g;
  switch (direction) {
    case 0: g.set_z(-9.8); break;
    case 1: g.set_z(9.8); break;
    case 2: g.set_y(9.8); break;
    // No vector means nothing to command: set_install_direction then answers an empty response and
    // init skips the step.
    default: return std::nullopt;
  }
  return g;
}

// The controller has no separate on/off flag in this message, so a disabled detector is expressed
// as an action and enable wins: {enable false, action 1} gives 99, {true, 2} gives 2 and {true, 7}
// falls back to 0. Pause time and sensitivity are copied in all three cases.
orvik::safety::CollisionDetector collision_detector(const robotc::CollisionDetector& d) {
  orvik::safety::CollisionDetector out;
  int action = 0;  // ESTOP
  if (!d.enable()) {
    action = 99;  // NONE
  } else if (d.action() == 1 || d.action() == 2) {
    action = d.action();
  }
  out.set_action(static_cast<orvik::safety::CollisionDetectorAction>(action));
  out.set_pause_time(d.pause_time());
  out.set_sensitivity(d.sensitivity());
  return out;
}

// The angles and maxima are copied without unit conversion. The result carries no joint number, so
// a caller must keep the limits in joint order.
orvik::safety::JointLimit joint_limit(const robotc::JointConfig& c) {
  orvik::safety::JointLimit l;
  l.set_min_position(c.min_angle());
  l.set_max_position(c.max_angle());
  l.set_max_a(c.max_acc());
  l.set_max_v(c.max_v());
  return l;
}

orvik::safety::CartesianLimit cart_limit(const robotc::CartesianConfig& c) {
  orvik::safety::CartesianLimit l;
  l.set_max_a(c.max_acc());
  l.set_max_v(c.max_v());
  // The radius is fixed at 0 here, not taken from the request.
  l.set_eq_radius(0);
  return l;
}

orvik::posture::CartesianPose tcp_pose(const robotc::Pr& pr) {
  orvik::posture::CartesianPose p;
  auto* pos = p.mutable_position();
  pos->set_x(pr.position().x());
  pos->set_y(pr.position().y());
  pos->set_z(pr.position().z());
  orvik::posture::EulerZyx e;
  // The request names its angles r, p and y, and they turn about x, y and z in that order. So
  // rotation().y() is the angle about z and has nothing to do with the y coordinate copied above.
  e.set_x(pr.rotation().r());
  e.set_y(pr.rotation().p());
  e.set_z(pr.rotation().y());
  *p.mutable_rotation() = proto::pose::to_rotation(e);
  return p;
}

orvik::led::LedStyle led_style(const robotc::LedStyle& s) {
  orvik::led::LedStyle out;
  auto* led = out.mutable_led();
  led->set_mode(static_cast<orvik::led::LedMode>(s.mode()));
  led->set_speed(static_cast<orvik::led::LedSpeed>(s.speed()));
  // The result has exactly four colours whatever the request holds: {3, 5} becomes 3, 5, 0, 0, and
  // of six colours the first four are kept.
  for (int i = 0; i < 4; ++i) led->add_colors(static_cast<orvik::led::LedColor>(i < s.color_size() ? s.color(i) : 0));
  out.set_voice(static_cast<orvik::led::VoiceKind>(s.voice()));
  out.set_volume(static_cast<orvik::led::Volume>(s.volume()));
  return out;
}

orvik::led::LedStyles led_styles(const google::protobuf::RepeatedPtrField<robotc::LedStyle>& styles) {
  orvik::led::LedStyles table;
  // The robot mode is the map key, so of two entries with the same mode the later one stays. The
  // modes are not checked here; init does that before it calls this.
  for (const auto& s : styles) (*table.mutable_styles())[s.robot_mode()] = led_style(s);
  return table;
}

// Flattens the map into a list. A protobuf map has no defined iteration order, so readers must
// find a style by its robot_mode and not by its position.
robotc::LedStyles to_grpc(const orvik::led::LedStyles& table) {
  robotc::LedStyles out;
  for (const auto& [state, style] : table.styles()) {
    robotc::LedStyle* s = out.add_styles();
    s->set_robot_mode(state);
    // Without an LED part the colours stay empty and mode and speed keep their defaults; voice and
    // volume are copied either way.
    if (style.has_led()) {
      for (int c : style.led().colors()) s->add_color(c);
      s->set_mode(style.led().mode());
      s->set_speed(style.led().speed());
    }
    s->set_voice(style.voice());
    s->set_volume(style.volume());
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_md5(std::string_view text) {
  // Exactly two digits per byte; this check also keeps the highest index read below, 2 * 15 + 1 =
  // 31, inside the text. An empty text fails here too, so upgrade tests for it first.
  if (text.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // One character that is not a hex digit rejects the whole text, since nibble answers -1 for
    // it.
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: for "a3", hi is 10 and lo is 3, which gives 160 + 3 = 163.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

/// The style table is keyed by the robot states 0 to 12: another robot mode is refused, never stored.
bool is_robot_state(std::int32_t robot_mode) { return robot_mode >= 0 && robot_mode <= 12; }

using google::protobuf::Empty;

robotc::Response response() { return robotc::Response(); }

/// Low 8 bits; boards 1 to 10 and 13 to 15 as they are, anything else 0.
orvik::hardware::Address board(std::int32_t id) {
  // The mask comes before the range test: 257 becomes 1, while -1 becomes 255 and so ends as 0.
  const int b = id & 0xff;
  return static_cast<orvik::hardware::Address>((b >= 1 && b <= 10) || (b >= 13 && b <= 15) ? b : 0);
}
// A number outside 0 to 3 is not refused but becomes 0, so 4 and -1 both select partition 0.
std::uint32_t partition(std::int32_t p) { return p >= 0 && p <= 3 ? static_cast<std::uint32_t>(p) : 0; }

// Awaits a command and reduces its result to an empty response or the mapped error; a value of
// type T is dropped. An awaitable is move-only and can be awaited once, hence the parameter by
// value and the move.
template <class T>
AsyncReply<robotc::Response> answered(velmar::cmd::Async<T> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(map_err(r.error()));
  co_return response();
}

// A macro because it declares `robot` in the handler's own scope and leaves the handler with
// co_return, neither of which a function could do. The handle then sits in the coroutine frame and
// stays valid across later co_awaits. It expands to two statements, so it cannot be the body of an
// if without braces.
#define ROBOT_OR_FAIL(robot, srv)                                   \
  const auto robot = (srv).robot();                                 \
  if (!robot) co_return std::unexpected(map_err(robot.error()))

// The direction is looked at before the robot, so an unknown one is answered without a lookup or a
// command.
AsyncReply<robotc::Response> set_install_direction(GRpcServer srv, robotc::InstallDirection d) {
  auto g = install_gravity(d.direction());
  if (!g) co_return response();
  ROBOT_OR_FAIL(robot, srv);
  co_return co_await answered(robot->set_gravity(std::move(*g)));
}

AsyncReply<robotc::Response> set_collision_detector(GRpcServer srv, robotc::CollisionDetector d) {
  ROBOT_OR_FAIL(robot, srv);
  co_return co_await answered(robot->set_collision_detector(collision_detector(d)));
}

AsyncReply<robotc::Response> set_collision_torque_diff(GRpcServer srv, robotc::CollisionTorqueDiff d) {
  ROBOT_OR_FAIL(robot, srv);
  // The differences are copied in the order and number the client sent.
  co_return co_await answered(robot->set_collision_torque_diff(std::vector<double>(d.diffs().begin(), d.diffs().end())));
}

AsyncReply<robotc::Response> enable_joint_limit(GRpcServer srv, robotc::TrueOrFalse v) {
  ROBOT_OR_FAIL(robot, srv);
  // One method stands for two commands; the conditional calls just the chosen one.
  co_return co_await answered(v.val() ? robot->enable_limit() : robot->disable_limit());
}

AsyncReply<robotc::Response> set_joint_config(GRpcServer srv, robotc::JointConfigs c) {
  ROBOT_OR_FAIL(robot, srv);
  std::vector<orvik::safety::JointLimit> limits;
  // List order is all that ties a limit to its joint, so the entries must not be sorted or
  // skipped.
  for (const auto& jc : c.configs()) limits.push_back(joint_limit(jc));
  co_return co_await answered(robot->set_joint_limit(std::move(limits)));
}

AsyncReply<robotc::Response> set_cartesian_config(GRpcServer srv, robotc::CartesianConfig c) {
  ROBOT_OR_FAIL(robot, srv);
  co_return co_await answered(robot->set_cart_limit(cart_limit(c)));
}

// ---- DH parameters, identity, boards -----------------------------------------------------------------------

robotc::DhParams dh_params(const std::vector<orvik::kinematic::DhParam>& list) {
  // Keeps the list order, because the entries written here carry no joint number. Both the read
  // and the write method answer through this.
  robotc::DhParams out;
  for (const auto& p : list) {
    robotc::DHt* d = out.add_params();
    d->set_a(p.a());
    d->set_alpha(p.alpha());
    d->set_d(p.d());
    d->set_theta(p.theta());
  }
  return out;
}

// The request parameter has no name because its content is not used.
AsyncReply<robotc::DhParams> get_dh_params(GRpcServer srv, robotc::DhRequest) {
  ROBOT_OR_FAIL(robot, srv);
  co_return dh_params(robot->get_dh());
}

AsyncReply<robotc::DhParams> set_dh_params(GRpcServer srv, robotc::DhParams req) {
  std::vector<orvik::kinematic::DhParam> list;
  for (const auto& d : req.params()) {
    orvik::kinematic::DhParam p;
    p.set_a(d.a());
    p.set_alpha(d.alpha());
    p.set_d(d.d());
    p.set_theta(d.theta());
    list.push_back(std::move(p));
  }
  ROBOT_OR_FAIL(robot, srv);
  if (auto r = co_await robot->set_dh(std::move(list)); !r) co_return std::unexpected(map_err(r.error()));
  // The answer is read back from the handle after the change, not echoed from the request, so the
  // client sees what the handle holds now.
  co_return dh_params(robot->get_dh());
}

// The views look into the snapshot's own text; copying them into strings lets the reply outlive
// the snapshot.
robotc::Hardware hardware(const controller::status::FirmwareInfo& f) {
  robotc::Hardware h;
  h.set_sn(std::string(f.sn.view()));
  h.set_driver_version(std::string(f.version.view()));
  return h;
}

// The same record as hardware() with the partition number added; robot_driver_info uses it where
// get_robot_info uses the plain one.
robotc::Driver firmware_driver(const controller::status::FirmwareInfo& f) {
  robotc::Driver d;
  *d.mutable_hardware() = hardware(f);
  d.set_partition(static_cast<std::int32_t>(f.partition));
  return d;
}

// The arm's own model name. It is keyed by the same number as arm_suffix, so a new arm model needs
// a case in both; an unknown number reads as the default.
std::string_view arm_text(std::int32_t model) {
  switch (model) {
    case 1: return "QV7-Q4";
    case 11: return "X5Q1";
    case 51: return "X5R1";
    default: return "QV7";
  }
}

// The part appended to the box name in get_robot_info; it is empty for a model not listed.
std::string_view arm_suffix(std::int32_t model) {
  switch (model) {
    case 1: return "-Q4";
    case 11: return "-7W";
    case 51: return "-X5R1";
    default: return "";
  }
}

AsyncReply<robotc::RobotInfo> get_robot_info(GRpcServer srv, Empty) {
  ROBOT_OR_FAIL(robot, srv);
  // One snapshot serves the whole reply, so its status fields belong to the same publication. `id`
  // refers into it, so `s` must stay alive as long as `id` is used.
  const auto s = robot->get_status();
  const auto& id = s->robot_info;
  robotc::RobotInfo out;
  // The robot's name joins box and arm: box_model 10 with arm_model 11 reads "QZ7-7W", while the
  // arm's own model is "X5Q1". A box model other than 10 starts with "QV7".
  std::string model(id.box_model == 10 ? "QZ7" : "QV7");
  model += arm_suffix(id.arm_model);
  out.mutable_robot()->set_model(model);
  out.mutable_robot()->set_sn(std::string(id.box_sn.view()));
  *out.mutable_flange() = hardware(s->flange_firmware);
  *out.mutable_led() = hardware(s->led_firmware);
  // One entry per joint the snapshot lists, in its order.
  for (const auto& j : s->joints_firmware) *out.add_joints() = hardware(j);
  out.set_rc_version(std::string(util::kProgramVersion));
  out.set_name(std::string(id.name.view()));
  *out.mutable_comboard() = hardware(s->comboard_firmware);
  out.set_mac(std::string(id.mac.view()));
  out.mutable_arm()->set_model(std::string(arm_text(id.arm_model)));
  out.mutable_arm()->set_sn(std::string(id.arm_sn.view()));
  out.set_app_tag("main");
  out.set_type_tag("release");
  out.set_extra_io(s->comboard_flag);
  // Taken from the side that was called, not from the snapshot.
  out.set_simulated(srv.simu);
  co_return out;
}

AsyncReply<robotc::DriverInfo> robot_driver_info(GRpcServer srv, Empty) {
  ROBOT_OR_FAIL(robot, srv);
  const auto s = robot->get_status();
  robotc::DriverInfo out;
  *out.mutable_flange() = firmware_driver(s->flange_firmware);
  *out.mutable_led() = firmware_driver(s->led_firmware);
  for (const auto& j : s->joints_firmware) *out.add_joints() = firmware_driver(j);
  *out.mutable_comboard() = firmware_driver(s->comboard_firmware);
  co_return out;
}

// ---- zero, servo parameters, voltage -----------------------------------------------------------------------

AsyncReply<robotc::Response> init_zero(GRpcServer srv, robotc::Zero z) {
  // Differs from set_zero in the list alone: the client's values go to the handle here, an empty
  // list there.
  ROBOT_OR_FAIL(robot, srv);
  co_return co_await answered(robot->set_zero(std::vector<double>(z.zeros().begin(), z.zeros().end()), std::nullopt));
}

AsyncReply<robotc::Response> set_zero(GRpcServer srv, Empty) {
  ROBOT_OR_FAIL(robot, srv);
  co_return co_await answered(robot->set_zero({}, std::nullopt));
}

AsyncReply<robotc::CurrentVoltage> get_voltage(GRpcServer srv, Empty) {
  ROBOT_OR_FAIL(robot, srv);
  const auto s = robot->get_status();
  robotc::CurrentVoltage v;
  // These are the snapshot fields that ring_data puts into its aux record, so a change of meaning
  // in one place concerns the other.
  v.set_supply_1(s->box_value_1);
  v.set_flange_voltage(s->flange_voltage);
  for (double j : s->joint_voltage) v.add_joint_voltage(j);
  v.set_supply_2(s->box_value_2);
  co_return v;
}

// The index is the position in the list, counted from 0, and is the number set_servo_param expects
// back.
robotc::JointServoParams servo_reply(const controller::status::PerJoint<controller::status::ServoParam>& list) {
  robotc::JointServoParams out;
  std::uint32_t i = 0;
  for (const auto& p : list) {
    robotc::JointServoParam* j = out.add_params();
    j->set_index(i++);
    j->set_position_kp(p.position_kp);
    j->set_speed_kp(p.speed_kp);
    j->set_speed_it(p.speed_it);
    j->set_torque_cmd_filter(p.torque_cmd_filter);
  }
  return out;
}

AsyncReply<robotc::JointServoParams> get_servo_params(GRpcServer srv, Empty) {
  ROBOT_OR_FAIL(robot, srv);
  // Reads the actual values; set_servo_param edits the target list. The temporary snapshot lives
  // until the end of this statement, so the reference passed on stays valid.
  co_return servo_reply(robot->get_status()->servo_params.actual);
}

AsyncReply<robotc::JointServoParams> set_servo_param(GRpcServer srv, robotc::JointServoParam req) {
  ROBOT_OR_FAIL(robot, srv);
  // One entry changes: the edit is made on the requested list of the newest snapshot, under the side's settings
  // gate, so that two calls never undo each other's entry.
  auto held = co_await hold_settings(srv);
  // Must come after the gate is held: a snapshot taken earlier could lack the entry another call
  // has just written. `held` lives until the handler returns, so it also covers set_servo below.
  const auto s = robot->get_status();
  // The reply is built before the command from the actual list, so it shows the values reported
  // before this change and not the requested ones.
  robotc::JointServoParams reply = servo_reply(s->servo_params.actual);
  std::vector<orvik::motor::ServoParam> list;
  // set_servo takes the whole list, so the other joints are sent again with the values last
  // requested for them.
  for (const auto& p : s->servo_params.target) {
    orvik::motor::ServoParam m;
    m.set_position_kp(p.position_kp);
    m.set_speed_kp(p.speed_kp);
    m.set_speed_it(p.speed_it);
    m.set_torque_cmd_filter(p.torque_cmd_filter);
    list.push_back(std::move(m));
  }
  // An index beyond the joints changes nothing and is refused.
  if (req.index() >= list.size()) co_return std::unexpected(invalid_argument("index"));
  // The index counts from 0: with six entries 5 is the last one accepted. Just this joint's four
  // values are replaced.
  auto& e = list[req.index()];
  e.set_position_kp(req.position_kp());
  e.set_speed_kp(req.speed_kp());
  e.set_speed_it(req.speed_it());
  e.set_torque_cmd_filter(req.torque_cmd_filter());
  if (auto r = co_await robot->set_servo(std::move(list)); !r) co_return std::unexpected(map_err(r.error()));
  co_return reply;
}

// ---- LED styles and buttons --------------------------------------------------------------------------------

AsyncReply<robotc::LedStyles> set_led_style(GRpcServer srv, robotc::LedStyle req) {
  ROBOT_OR_FAIL(robot, srv);
  if (!is_robot_state(req.robot_mode())) co_return std::unexpected(invalid_argument("robot_mode"));
  if (auto r = co_await velmar::cmd::set_led_style(*robot, req.robot_mode(), led_style(req)); !r) {
    co_return std::unexpected(map_err(r.error()));
  }
  // The whole table is read back after the store, so the client gets the styles of the other
  // states as well.
  auto table = co_await robot->get_led_styles();
  if (!table) co_return std::unexpected(map_err(table.error()));
  co_return to_grpc(*table);
}

AsyncReply<robotc::LedStyles> get_led_styles(GRpcServer srv, Empty) {
  ROBOT_OR_FAIL(robot, srv);
  auto table = co_await robot->get_led_styles();
  if (!table) co_return std::unexpected(map_err(table.error()));
  co_return to_grpc(*table);
}

AsyncReply<robotc::Response> set_button_config(GRpcServer srv, robotc::ButtonConfig c) {
  ROBOT_OR_FAIL(robot, srv);
  // Each of the three buttons gets a command here, enable for true and disable for false, whereas
  // init acts on true alone. Pins count per device, so the two flange buttons are pins 0 and 1.
  const std::tuple<bool, orvik::io::IoDevice, std::uint32_t> buttons[] = {
      {c.btn_shoulder_0(), orvik::io::SHOULDER, 0},
      {c.btn_flan_1(), orvik::io::FLANGE_BTN, 0},
      {c.btn_flan_2(), orvik::io::FLANGE_BTN, 1}};
  for (const auto& [on, device, pin] : buttons) {
    orvik::io::ButtonIndex b;
    b.set_device(device);
    b.set_pin(pin);
    auto r = on ? co_await robot->enable_button(b) : co_await robot->disable_button(b);
    // The first refusal ends the loop. If the second button is refused, the shoulder button keeps
    // its new setting and the third gets no command.
    if (!r) co_return std::unexpected(map_err(r.error()));
  }
  co_return response();
}

// ---- simulation switch, confirmations ----------------------------------------------------------------------

AsyncReply<robotc::Response> switch_simulate(GRpcServer srv, robotc::TrueOrFalse v) {
  ROBOT_OR_FAIL(robot, srv);
  switch_simu::SwitchSimu s;
  s.simu = v.val();
  // The joint positions are recorded just when simulation is being turned on. They come from a
  // snapshot taken before the stop and power-off commands below.
  if (s.simu) {
    const auto st = robot->get_status();
    s.pose.assign(st->joint_actual_pos.begin(), st->joint_actual_pos.end());
  }
  s.save();
  // The robot is stopped whatever the file write did; command failures are not reported.
  (void)co_await robot->stop_joint();
  (void)co_await robot->off();
  co_return response();
}

AsyncReply<robotc::Response> confirm_callback(GRpcServer, robotc::ConfirmInput in) {
  velmar::tool::Tool* tool = velmar::get_tool();
  // The tool is process-wide, which is why the server parameter goes unused: input given on either
  // side reaches the same interaction service. A missing tool and a tool without that service give
  // the same error.
  if (tool == nullptr || !tool->interaction) co_return std::unexpected(map_err(velmar::Error::custom("robot not found")));
  tool->interaction->user_input(in.input());
  co_return response();
}

// ---- firmware and voice files ------------------------------------------------------------------------------

bool transfer_running(std::uint32_t step) { return step != 0 && step != 4 && step != 5; }

/// Follows the transfer to its end when nobody reads the progress any more, then powers the arm on again (the
/// controller powers it off to reboot a board).
asio::awaitable<void> finish_unattended(velmar::cmd::Robot robot, controller::status::StatusWatcher w) {
  // The robot and the watcher are parameters by value because this runs detached, after the frame
  // of upgrade is gone. The loop also ends when wait_status yields nothing because the status has
  // closed; the power-on command is sent in both cases.
  while (auto s = co_await controller::status::wait_status(w)) {
    if (!transfer_running(s->update_step)) break;
  }
  (void)co_await robot.on();
}

// The values of the last item sent, kept so that snapshots without news produce no item. The
// defaulted comparison covers all the fields, so a field added here takes part in it too.
struct Progress {
  std::int32_t a = 0;  // board or voice number
  std::int32_t step = 0;
  std::int32_t progress = 0;
  std::int32_t partition = 0;
  bool operator==(const Progress&) const = default;
};

/// The upgrade start and its progress stream, shared by the firmware and the voice-file methods.
asio::awaitable<Outcome> upgrade(Call& call, const GRpcServer& srv, orvik::hardware::Address address,
                                 controller::status::ota::Partition target, std::string file, std::string_view md5) {
  using Kind = controller::status::ota::Partition::Kind;
  // Stays unset when the client gave no digest. A digest that was given must parse, and the call
  // is refused for a bad one before the robot is looked up.
  std::optional<std::array<std::uint8_t, 16>> digest;
  if (!md5.empty()) {
    digest = parse_md5(md5);
    if (!digest) co_return Outcome::fail(invalid_argument("md5"));
  }
  const auto robot = srv.robot();
  if (!robot) co_return Outcome::fail(map_err(robot.error()));
  const auto state = robot->get_status()->robot_state;
  // A transfer starts from these two states alone. The test must stay ahead of start_ota, so that
  // a refused call leaves the robot as it was.
  if (state != controller::status::RobotState::RobotOn && state != controller::status::RobotState::Stop) {
    co_return Outcome::fail({kAborted, "state error"});
  }
  // Up to this point a failure is answered as an error status. Once the stream has begun, the
  // outcome of the transfer shows in the progress items instead.
  if (auto r = co_await robot->start_ota(address, target, std::move(file), digest); !r) {
    co_return Outcome::fail(map_err(r.error()));
  }
  call.begin();
  // From here on every snapshot is looked at: the stream ends when the transfer has ended (finished, failed or
  // refused), whatever items were sent, so it never waits on a transfer that is over.
  controller::status::StatusWatcher w = robot->get_status_watcher();
  (void)w.subscription().borrow_and_update();
  // Empty until the first item, so the first snapshot of the right kind is reported whatever it
  // holds.
  std::optional<Progress> last;
  bool seen_running = false;
  bool over = false;
  int idle = 0;
  const bool voice = target.kind == Kind::Voice;
  while (auto s = co_await controller::status::wait_status(w)) {
    const bool running = transfer_running(s->update_step);
    seen_running = seen_running || running;
    // Snapshots that speak of the other kind of transfer give no item, but they still count for
    // the end test below.
    if ((s->ota_partition.kind == Kind::Voice) == voice) {
      // The step sent is one less than the controller's: 1 goes out as 0 and 4 as 3. The cast
      // comes before the subtraction, so idle step 0 becomes -1 and does not wrap around.
      Progress p{voice ? static_cast<std::int32_t>(s->ota_partition.value) : static_cast<std::int32_t>(s->ota_device),
                 static_cast<std::int32_t>(s->update_step) - 1, s->update_progress,
                 static_cast<std::int32_t>(s->ota_partition.value)};
      if (!last || !(*last == p)) {
        last = p;
        bool sent = false;
        if (voice) {
          robotc::VoiceResult item;
          item.set_state(p.a);
          item.set_step(p.step);
          item.set_progress(p.progress);
          sent = co_await call.send(item);
        } else {
          robotc::OtaResult item;
          item.set_state(p.a);
          item.set_step(p.step);
          item.set_progress(p.progress);
          item.set_code(p.partition);
          sent = co_await call.send(item);
        }
        // A failed send means the client has gone; `over` is still false then, which leads to the
        // hand-off after the loop.
        if (!sent) break;
      }
    }
    // A snapshot published before the start command ran may still show the idle step: the end counts only once
    // the transfer has been seen running, or after a few cycles.
    if (!running && (seen_running || ++idle >= 3)) {
      // Steps 0, 0, 2, 4 end at the fourth snapshot, because 2 was seen running; steps 0, 0, 0 end
      // at the third, when idle reaches 3. The test stands after the send, so the closing step has
      // already gone to the client.
      over = true;
      break;
    }
  }
  // Also reached when wait_status yields nothing, not just after a failed send.
  if (!over) {
    // The client went away (or the call was cancelled) before the end: the rest is followed by a task of its
    // own, which powers the arm on again once the transfer is over.
    asio::co_spawn(co_await asio::this_coro::executor, finish_unattended(*robot, robot->get_status_watcher()), asio::detached);
    co_return Outcome::fail({});
  }
  (void)co_await robot->on();
  // The stream closes with an empty status even if the transfer failed; the client learns the
  // result from the last step it received.
  co_return Outcome::fail({});
}

Operation robot_ota(GRpcServer srv) {
  return [srv](Call& call) -> asio::awaitable<Outcome> {
    // This operation is bound without unary(), so it checks the request type itself before using
    // the message.
    const auto* req = dynamic_cast<const robotc::OtaData*>(&call.message());
    if (!req) co_return Outcome::fail({kInternal, "unexpected request type"});
    controller::status::ota::Partition target;
    target.kind = controller::status::ota::Partition::Kind::Firmware;
    // Board and partition are reduced to known numbers first, so an out-of-range value reaches
    // upgrade as 0.
    target.value = partition(req->cmd().target_partition());
    co_return co_await upgrade(call, srv, board(req->cmd().bootloader_id()), target, req->file().file(),
                               req->file().md5());
  };
}

Operation upgrade_voice_file(GRpcServer srv) {
  return [srv](Call& call) -> asio::awaitable<Outcome> {
    const auto* req = dynamic_cast<const robotc::VoiceFile*>(&call.message());
    if (!req) co_return Outcome::fail({kInternal, "unexpected request type"});
    controller::status::ota::Partition target;
    target.kind = controller::status::ota::Partition::Kind::Voice;
    // Only the low 8 bits count, so id 258 means voice 2. The unsigned cast comes first, so -1
    // becomes 255.
    target.value = static_cast<std::uint32_t>(req->id()) & 0xff;
    // A voice file goes to the LED board whatever the request says. upgrade takes the file as a
    // copy but the digest as a view into the request, so the message must stay alive until it has
    // finished.
    co_return co_await upgrade(call, srv, orvik::hardware::LED, target, req->file(), req->md5());
  };
}

// Uses the same board and partition reductions as robot_ota, so a pair of numbers selects the same
// target in both methods.
AsyncReply<robotc::Response> switch_ota_partition(GRpcServer srv, robotc::OtaCmd c) {
  ROBOT_OR_FAIL(robot, srv);
  co_return co_await answered(robot->switch_partition(
      board(c.bootloader_id()), static_cast<orvik::hardware::FirmwarePartition>(partition(c.target_partition()))));
}

// For a streaming method that has nothing to report: the stream is opened and closed without an
// item, where default_reply would send one message.
Operation ends_at_once() {
  return [](Call& call) -> asio::awaitable<Outcome> {
    call.begin();
    co_return Outcome::fail({});
  };
}

}  // namespace

// Applies a configuration section by section in a fixed order, sending nothing for a
// single-message section the request leaves out.
AsyncReply<robotc::Response> init(GRpcServer srv, robotc::Configuration c) {
  ROBOT_OR_FAIL(robot, srv);
  // A style table that cannot be stored refuses the whole configuration before any of it is applied.
  for (const auto& s : c.styles()) {
    if (!is_robot_state(s.robot_mode())) co_return std::unexpected(invalid_argument("robot_mode"));
  }
  // Every step runs whatever the one before it answered: the whole configuration is applied as far as it goes.
  // The first refusal is the answer, as the public calls answer theirs (a tool refused under a pending move
  // must not read as taken).
  std::optional<velmar::Error> refused;
  // Keeps the first error and drops later ones: if the TCP is refused and then a joint limit, the
  // TCP's error is the answer. The coroutine writes to `refused` by reference, so it must be
  // awaited while init is still running, as the uses below do.
  const auto step = [&refused](velmar::cmd::Async<void> op) -> asio::awaitable<void> {
    auto r = co_await std::move(op);
    if (!r && !refused) refused = std::move(r.error());
  };
  if (c.has_install_direction()) {
    // An unknown direction is skipped and does not count as a refusal.
    if (auto g = install_gravity(c.install_direction().direction())) co_await step(robot->set_gravity(*g));
  }
  if (c.has_tcp()) co_await step(robot->set_tcp(tcp_pose(c.tcp())));
  if (c.has_payload()) {
    if (!c.payload().has_cog()) co_return std::unexpected(invalid_argument("cog"));
    orvik::posture::Position cog;
    cog.set_x(c.payload().cog().x());
    cog.set_y(c.payload().cog().y());
    cog.set_z(c.payload().cog().z());
    co_await step(robot->set_payload(c.payload().mass(), cog));
  }
  if (c.has_collision_detector()) {
    co_await step(robot->set_collision_detector(collision_detector(c.collision_detector())));
  }
  if (c.has_collision_torque_diff()) {
    const auto& d = c.collision_torque_diff().diffs();
    co_await step(robot->set_collision_torque_diff(std::vector<double>(d.begin(), d.end())));
  }
  if (c.has_joint_configs()) {
    std::vector<orvik::safety::JointLimit> limits;
    // Joints are matched by position, as in set_joint_config, so the order must be kept.
    for (const auto& jc : c.joint_configs().configs()) limits.push_back(joint_limit(jc));
    co_await step(robot->set_joint_limit(std::move(limits)));
  }
  if (c.has_cartesian_config()) co_await step(robot->set_cart_limit(cart_limit(c.cartesian_config())));
  // One loop serves inputs and outputs, with `input` choosing the command. It shares `refused` and
  // `step` by reference and so must also be awaited in place.
  const auto modes = [&](const google::protobuf::RepeatedPtrField<robotc::Aio>& list, orvik::io::IoDevice device,
                         bool input) -> asio::awaitable<void> {
    for (const auto& a : list) {
      // The pin is converted before a command is made. A bad one sends nothing, is recorded like a
      // refused step, and the rest of the list still runs.
      const auto pin = velmar::cmd::Robot::io_pin(input ? "set_ai_mode" : "set_ao_mode", a.pin());
      if (!pin) {  // names no pin: a failed step
        if (!refused) refused = std::move(pin.error());
        continue;
      }
      // The mode is reduced to 0 or 1: 0 stays 0, while 1 and 5 both become 1.
      const std::uint32_t mode = a.mode() != 0 ? 1 : 0;
      if (input) {
        co_await step(robot->set_ai_mode(device, *pin, mode));
      } else {
        co_await step(robot->set_ao_mode(device, *pin, mode));
      }
    }
  };
  // The four lists run one after the other, so this order decides which error is the first when
  // several pins fail.
  co_await modes(c.robot_aio_in_config(), orvik::io::ROBOT, true);
  co_await modes(c.robot_aio_out_config(), orvik::io::ROBOT, false);
  co_await modes(c.extra_robot_aio_in_config(), orvik::io::EXTRA, true);
  co_await modes(c.extra_robot_aio_out_config(), orvik::io::EXTRA, false);
  // Sent without a presence test, since a repeated field has none: a request without styles sends
  // an empty table. The modes were checked at the top.
  co_await step(robot->set_led_styles(led_styles(c.styles())));
  if (c.has_button_config()) {
    const auto& b = c.button_config();
    orvik::io::ButtonIndex button;
    // A false flag sends no command and leaves the button as it is; set_button_config is the
    // method that disables. The message is reused, so device and pin are both set again before
    // each command.
    if (b.btn_shoulder_0()) {
      button.set_device(orvik::io::SHOULDER);
      button.set_pin(0);
      co_await step(robot->enable_button(button));
    }
    if (b.btn_flan_1()) {
      button.set_device(orvik::io::FLANGE_BTN);
      button.set_pin(0);
      co_await step(robot->enable_button(button));
    }
    if (b.btn_flan_2()) {
      button.set_device(orvik::io::FLANGE_BTN);
      button.set_pin(1);
      co_await step(robot->enable_button(button));
    }
  }
  // The steps that succeeded stay applied, nothing is rolled back; an error here means that at
  // least one part was not taken.
  if (refused) co_return std::unexpected(map_err(*refused));
  co_return response();
}

// Builds the method table. The result of bind is dropped, so a name must be spelled exactly as the
// service defines it; a mistake would not show here.
void bind_private(Service& service, const GRpcServer& srv) {
  auto bind = [&](std::string_view name, Operation op) { (void)service.bind(name, std::move(op)); };
  bind("Init", unary(srv, &init));
  bind("GetRobotInfo", unary(srv, &get_robot_info));
  bind("SetInstallDirection", unary(srv, &set_install_direction));
  bind("SetCollisionDetector", unary(srv, &set_collision_detector));
  bind("SetJointConfig", unary(srv, &set_joint_config));
  bind("SetCartesianConfig", unary(srv, &set_cartesian_config));
  // Answers this status to each call without looking at the request or the robot.
  bind("EnableDDS", fixed(kUnavailable, "DEPRECATED"));
  bind("SetCollisionTorqueDiff", unary(srv, &set_collision_torque_diff));
  bind("RegisterNotification", register_notification(srv));
  // Takes no server, because task events and prompts come from process-wide sources that both
  // sides share.
  bind("RegisterLuaEvent", register_lua_event());
  bind("RobotDriverInfo", unary(srv, &robot_driver_info));
  bind("RobotOTA", robot_ota(srv));
  bind("SwitchOtaPartition", unary(srv, &switch_ota_partition));
  bind("RobotOTABatch", fixed(kUnimplemented, "未实现"));
  bind("Reset", fixed(kUnimplemented, "未实现"));
  bind("InitZero", unary(srv, &init_zero));
  bind("SetZero", unary(srv, &set_zero));
  bind("GetVoltage", unary(srv, &get_voltage));
  bind("SetServoParam", unary(srv, &set_servo_param));
  bind("GetServoParams", unary(srv, &get_servo_params));
  // Methods bound to default_reply accept the call and answer a default message. Nothing reaches
  // the robot, so the values in such a reply say nothing about it.
  bind("SetDebugParams", default_reply<robotc::DebugParams>());
  bind("FixDHParams", default_reply<robotc::FixDhResult>());
  bind("SetLEDStyle", unary(srv, &set_led_style));
  bind("GetLEDStyles", unary(srv, &get_led_styles));
  bind("ConfirmCallback", unary(srv, &confirm_callback));
  bind("GetLastPose", default_reply<robotc::PoseRes>());
  bind("SetButtonConfig", unary(srv, &set_button_config));
  bind("SetBreakACup", default_reply<robotc::Response>());
  // A stream, so it needs ends_at_once; its stop method below is unary and can use a default
  // reply.
  bind("RecordPVAT", ends_at_once());
  bind("StopRecordPVAT", default_reply<robotc::Response>());
  bind("UpgradeVoiceFile", upgrade_voice_file(srv));
  bind("GetDHParams", unary(srv, &get_dh_params));
  bind("SetDHParams", unary(srv, &set_dh_params));
  // From here to ResetJointBacklashParams the methods are accepted stubs: a write is not stored,
  // and a read after it answers defaults.
  bind("WriteExtraServoParam", default_reply<robotc::ExtraServoParam>());
  bind("ReadExtraServoParam", default_reply<robotc::ExtraServoParam>());
  bind("WriteExtraServoParams", default_reply<robotc::ExtraServoParams>());
  bind("ReadExtraServoParams", default_reply<robotc::ExtraServoParams>());
  bind("ResetExtraServoParams", default_reply<robotc::ExtraServoParams>());
  bind("WriteJointBacklash", default_reply<robotc::JointBacklash>());
  bind("ReadJointBacklash", default_reply<robotc::JointBacklash>());
  bind("WriteJointBacklashes", default_reply<robotc::JointBacklashes>());
  bind("ReadJointBacklashes", default_reply<robotc::JointBacklashes>());
  bind("ResetJointBacklashes", default_reply<robotc::JointBacklashes>());
  bind("WriteEnableJointBacklashes", default_reply<robotc::EnableJointBacklashes>());
  bind("ReadEnableJointBacklashes", default_reply<robotc::EnableJointBacklashes>());
  bind("ResetEnableJointBacklashes", default_reply<robotc::EnableJointBacklashes>());
  bind("WriteJointBacklashParam", default_reply<robotc::JointBacklashParam>());
  bind("ReadJointBacklashParam", default_reply<robotc::JointBacklashParam>());
  bind("WriteJointBacklashParams", default_reply<robotc::JointBacklashParams>());
  bind("ReadJointBacklashParams", default_reply<robotc::JointBacklashParams>());
  bind("ResetJointBacklashParams", default_reply<robotc::JointBacklashParams>());
  bind("EnableJointLimit", unary(srv, &enable_joint_limit));
  bind("SwitchSimulate", unary(srv, &switch_simulate));
}

}  // namespace orvik_grpc::pcs
