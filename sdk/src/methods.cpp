// The robot's methods that wrap API calls: arguments into the request message, the reply into Lua values.
#include <lua.hpp>

#include <array>
#include <utility>

#include "args.hpp"
#include "internal.hpp"
#include "lua/convert.hpp"
#include "orvik/claw.pb.h"
#include "orvik/db.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/modbus.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/plugin.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/root.pb.h"
#include "orvik/serial.pb.h"
#include "orvik/signal.pb.h"
#include "orvik/storage.pb.h"
#include "orvik/system.pb.h"
#include "orvik/task.pb.h"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"
#include "proto/script.hpp"

namespace orvik_sdk::detail {

namespace {

namespace json = orvik_proto::json;
namespace sp = orvik_proto::script::posture;
using E = std::expected<int, std::string>;

// Unwraps a std::expected or leaves the enclosing function with its error, so that function must
// itself return a std::expected whose error can be made from the moved one. It expands to several
// statements in the current scope: `SDK_TRY(p, pose_arg(L, 2))` declares both `p_r` and `p`. It
// therefore needs braces under an `if`, and a name can be used once per scope. `expr` is evaluated
// once, and the value is moved out of `p_r`.
#define SDK_TRY(var, expr)                                              \
  auto var##_r = (expr);                                                \
  if (!var##_r) return std::unexpected(std::move(var##_r.error()));     \
  auto var = std::move(*var##_r)

// The method whose starter runs on this thread (its name in the table), set by the method's entry: the argument
// errors of the structured readers name it.
thread_local std::string_view t_method;

// Builds the text for a failed conversion of argument `n`. With t_method set to "movej" the
// function is named "Robot.movej"; with no method running the name stays empty. It has to be
// called while the starter runs, because entry() puts the previous name back as soon as the
// starter returns.
std::string arg_error(int n, const lua::conv::ConvError& e) {
  return lua::conv::argument_error(n, t_method.empty() ? std::string() : "Robot." + std::string(t_method), e);
}

// Decodes a reply's JSON text into message T. A failure becomes an error starting with "Parse
// error: ", the same prefix that enum_member and get_main_task_id use, so scripts see one form for
// unreadable replies.
template <class T>
std::expected<T, std::string> parse(const std::string& text) {
  auto m = json::from_json<T>(text);
  if (!m) return std::unexpected("Parse error: " + m.error().display());
  return std::move(*m);
}

// Ends a reader that pushes exactly one Lua value: success becomes the result count 1, and a Lua
// error is reduced to its text. Not for readers that push nothing or several values, since the
// count is fixed.
E pushed(std::expected<void, lua::Error> r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  return 1;
}

// ---- readers ----------------------------------------------------------------------------------------------

E none(lua_State*, const std::string&) { return 0; }

// For replies that carry an `id`, such as MotionIndex and TaskIndex: the script gets the bare
// integer instead of a table.
template <class T>
E id_reader(lua_State* L, const std::string& text) {
  SDK_TRY(m, parse<T>(text));
  lua_pushinteger(L, m.id());
  return 1;
}

// Goes through from_api, so the script gets the script-side form of a Cartesian pose and not the
// message's own layout. Shared by the kinematics calls, load_frame and the TCP getters.
E cart_reader(lua_State* L, const std::string& text) {
  SDK_TRY(m, parse<orvik::posture::CartesianPose>(text));
  return pushed(lua::conv::push_cartesian_pose(L, orvik_proto::script::posture::from_api(m)));
}

// The joint values are copied out of the message into the script-side JointPose, in the order
// received. load_pose also feeds this reader with JSON it has produced itself, so it must accept
// exactly the JSON form of a JointPose.
E joint_reader(lua_State* L, const std::string& text) {
  SDK_TRY(m, parse<orvik::posture::JointPose>(text));
  return pushed(lua::conv::push_joint_pose(L, sp::JointPose{{m.joint().begin(), m.joint().end()}}));
}

// For replies handed to the script as the message itself, with no script-side type between:
// payload, claw, stored item, plugin output and the like.
template <class T>
E message_reader(lua_State* L, const std::string& text) {
  SDK_TRY(m, parse<T>(text));
  return pushed(lua::conv::push_message(L, m));
}

// An enumeration member of a result read by its number, also one that names no value (a newer peer's):
// a name gives its number, a number is taken as it is; anything else is -1.
std::expected<int, std::string> enum_member(const std::string& text, std::string_view key,
                                            const google::protobuf::EnumDescriptor& d) {
  // Works on the raw JSON instead of a typed message, so a value this build's enum does not know
  // gives a number and not a failed parse. Only text that is no JSON, or JSON that is no object,
  // is an error here.
  auto v = json::parse(text);
  if (!v) return std::unexpected("Parse error: " + v.error().display());
  if (v->type() != json::Type::Object) return std::unexpected("Parse error: invalid type: expected a struct, got " + text);
  const json::Value* m = v->find(key);
  // A missing or null member counts as 0, as protobuf's JSON form may leave out a field that has
  // its default value.
  if (m == nullptr || m->is_null()) return 0;
  // A name the descriptor does not hold gives -1, which the *_name functions below turn into their
  // fallback text.
  if (m->type() == json::Type::String) return json::enum_number(d, m->as_string()).value_or(-1);
  if (m->type() == json::Type::Number) {
    const auto& n = m->as_number();
    // Range checks before narrowing to int: 2147483647 is kept, while 2147483648 falls through to
    // -1.
    if (n.kind == json::Number::Kind::Unsigned && n.u <= 0x7fffffff) return static_cast<int>(n.u);
    // Negative integers come as Signed and are kept down to -2147483647. A number of another kind,
    // such as one with a fraction, reaches the -1 below.
    if (n.kind == json::Number::Kind::Signed && n.i >= -0x7fffffff) return static_cast<int>(n.i);
  }
  return -1;
}

// Pushes with an explicit length, because a string_view need not end in a NUL byte. Lua copies the
// bytes, so the view has to live only for the call.
E name_of(lua_State* L, std::string_view name) {
  lua_pushlstring(L, name.data(), name.size());
  return 1;
}

// The array index is the state's number, so the order of kNames is part of the protocol: 5 gives
// "IDLE", 12 gives "STOP". Numbers outside 0 to 12, including the -1 of enum_member, give
// "DISCONNECTED". A new state needs the array size and both uses of 13 kept in step.
std::string_view robot_state_name(int v) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "DISCONNECTED", "ESTOP", "BOOTING", "ROBOT_OFF", "ROBOT_ON", "IDLE",     "PAUSED",
      "MOVING",       "UPDATING", "STARTING", "STOPPING", "TEACHING", "STOP"};
  // The range check comes before the cast to size_t; a -1 cast first would become a huge index.
  return v >= 0 && v < 13 ? kNames[static_cast<std::size_t>(v)] : kNames[0];
}

// The numbers have gaps, hence a switch and not an array: 0, 1, 9, 10, anything above 13 and the
// -1 for an unknown member all read as "NONE".
std::string_view estop_name(int v) {
  switch (v) {
    case 2: return "SYSTEM";
    case 3: return "MANUAL";
    case 4: return "HARD_ESTOP";
    case 5: return "COLLISION";
    case 6: return "JOINT_LIMIT";
    case 7: return "EXCEED";
    case 8: return "TRAJECTORY_ERROR";
    case 11: return "COMM_ERROR";
    case 12: return "CAN_ERROR";
    case 13: return "JOINT_ERROR";
    default: return "NONE";
  }
}

// Sparse like estop_name: 6 to 9, 12 and 13 have no name here and give "NONE", as do 0 and -1.
std::string_view task_state_name(int v) {
  switch (v) {
    case 1: return "RUNNING";
    case 2: return "PAUSE";
    case 3: return "SUCCESS";
    case 4: return "INTERRUPT";
    case 5: return "FAIL";
    case 10: return "WAIT";
    case 11: return "BEGIN";
    case 14: return "INTERRUPTING";
    default: return "NONE";
  }
}

// The fallback is "WAIT", so a reply without a state (read as 0) and one with an unknown state
// look the same to the script.
std::string_view motion_state_name(int v) {
  switch (v) {
    case 1: return "RUNNING";
    case 2: return "FINISHED";
    default: return "WAIT";
  }
}

// ---- argument pieces --------------------------------------------------------------------------------------

std::expected<orvik::posture::Pose, std::string> pose_arg(lua_State* L, int n) {
  // Reads either kind of pose the converter accepts and turns it into the API message. A failed
  // read is reported with this argument's number and the running method's name, the pattern of the
  // other *_arg helpers too.
  auto p = lua::conv::read_pose(L, n);
  if (!p) return std::unexpected(arg_error(n, p.error()));
  return sp::to_api(*p);
}

// Returns the plain joint values, not a JointPose, because callers append them with put() to
// differently typed parents: a pose, a reference position or a speed.
std::expected<std::vector<double>, std::string> joints_arg(lua_State* L, int n) {
  auto p = lua::conv::read_joint_pose(L, n);
  if (!p) return std::unexpected(arg_error(n, p.error()));
  return std::move(p->joint);
}

// For arguments that must be Cartesian, such as an offset, a frame or a tool pose; pose_arg is the
// one to use where a joint pose may be given as well.
std::expected<orvik::posture::CartesianPose, std::string> cart_arg(lua_State* L, int n) {
  auto p = lua::conv::read_cartesian_pose(L, n);
  if (!p) return std::unexpected(arg_error(n, p.error()));
  return sp::to_api(*p);
}

// A bare list of numbers, used for the point lists of move_points, where the values are not read
// as a joint pose.
std::expected<std::vector<double>, std::string> f64_list_arg(lua_State* L, int n) {
  auto p = lua::conv::read_f64_list(L, n);
  if (!p) return std::unexpected(arg_error(n, p.error()));
  return std::move(*p);
}

// Reads a Lua value directly as message T, for arguments that have no script-side type of their
// own, such as a Position.
template <class T>
std::expected<T, std::string> message_arg(lua_State* L, int n) {
  auto m = lua::conv::read_message_as<T>(L, n);
  if (!m) return std::unexpected(arg_error(n, m.error()));
  return std::move(*m);
}

// Turns a pose given by the script into a reference frame. Both kinds must be set to CUSTOM along
// with the values: the kind says where position and rotation come from, and filling the two
// sub-messages does not change it.
orvik::posture::CartesianFrame custom_frame(const orvik::posture::CartesianPose& p) {
  orvik::posture::CartesianFrame f;
  f.set_position_kind(orvik::posture::CartesianFrame::CUSTOM);
  f.set_rotation_kind(orvik::posture::CartesianFrame::CUSTOM);
  *f.mutable_position() = p.position();
  *f.mutable_rotation() = p.rotation();
  return f;
}

// The device name of the IO methods: a string only (a number is no device name).
std::expected<orvik::io::IoDevice, std::string> device_arg(lua_State* L, int n) {
  // Only the reading of the text can fail here. The text-to-device mapping returns a plain value
  // without an error path, which is then cast to the API's enum.
  auto text = lua::conv::read_text(L, n);
  if (!text) return std::unexpected(arg_error(n, text.error()));
  return static_cast<orvik::io::IoDevice>(orvik_proto::script::io::device_from_text(*text));
}

// Appends to the field and does not clear it first, so it expects a freshly made message. Order is
// kept, and each element is converted to the field's type T.
template <class T>
void put(google::protobuf::RepeatedField<T>* out, const auto& in) {
  out->Add(in.begin(), in.end());
}

// The request shared by the calls that name a stored record: pose, frame, trajectory, LED style,
// TCP and payload. The API method it is sent with decides what kind of record is meant.
orvik::db::LoadRequest load_req(std::string name, std::optional<std::string> dir) {
  orvik::db::LoadRequest r;
  r.set_name(std::move(name));
  r.set_dir(dir.value_or(""));
  return r;
}

// A method with no request message.
template <const char* Name, E (*Rd)(lua_State*, const std::string&) = none>
R empty_call(lua_State* L, int) {
  // The params are an array holding one empty object, the same shape params_of gives for a message
  // with no field set, so no message has to be built.
  return request(L, Name, "[{}]", Rd);
}

// A method whose arguments are read in order from argument 2, each into one field of its request message
// (`Arg`: the argument's reader and the field's setter); the first argument that fails ends the call with its
// error, before anything is sent.
template <auto Read, auto Set>
struct Arg {
  // Moves one Lua argument into `m` and returns nothing on success or the error text on failure.
  // Read and Set are template arguments, so an Arg has no state and a whole signature can be
  // spelled as a list of types. On failure `m` is left untouched.
  template <class M>
  static std::optional<std::string> into(lua_State* L, int n, M& m) {
    auto v = Read(L, n);
    if (!v) return std::move(v.error());
    Set(m, std::move(*v));
    return std::nullopt;
  }
};

// The generic starter behind most rows of kMethods. Argument 1 is the robot, so the first Arg
// reads index 2: get_dos with Device, Pin, Count takes the device at 2, the pin at 3 and the count
// at 4. The order of Args is the script's argument order and need not match the field order of M.
template <class M, const char* Name, E (*Rd)(lua_State*, const std::string&), class... Args>
R plain(lua_State* L, int) {
  M m;
  int n = 2;
  std::optional<std::string> err;
  // The fold over && runs left to right and stops at the first false, so later arguments are
  // neither read nor reported once one has failed. `n++` sits inside the lambda and advances once
  // per argument read.
  const bool ok = (... && [&] {
    err = Args::template into<M>(L, n++, m);
    return !err;
  }());
  if (!ok) return std::unexpected(std::move(*err));
  return request(L, Name, m, Rd);
}

// Argument readers beyond args:: that never fail.
std::expected<bool, std::string> truth(lua_State* L, int n) { return lua_toboolean(L, n) != 0; }
// An argument that is not given reads as false, so init_claw() without an argument sends force =
// false.
std::expected<bool, std::string> opt_truth(lua_State* L, int n) { return args::opt_bool(L, n).value_or(false); }

// Reply readers of the plain calls.
template <class T>
E int_value(lua_State* L, const std::string& t) {
  // T is a response with a single integer `value`, such as a digital pin or a signal.
  SDK_TRY(r, parse<T>(t));
  lua_pushinteger(L, r.value());
  return 1;
}

// The floating-point counterpart of int_value, used for analog pins: the value arrives in Lua as a
// float even when it is whole.
template <class T>
E number_value(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<T>(t));
  lua_pushnumber(L, r.value());
  return 1;
}

// V decides how the values are seen: with the default uint32_t a -1 would come out as 4294967295,
// so get_signals passes int32_t to keep its signed values.
template <class T, class V = std::uint32_t>
E int_values(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<T>(t));
  // Copied into a vector because push_int_list takes a span of V, while the repeated field may
  // have another element type.
  const std::vector<V> v(r.values().begin(), r.values().end());
  return pushed(lua::conv::push_int_list(L, std::span<const V>(v)));
}

// ---- posture ----------------------------------------------------------------------------------------------

R measure_manipulation(lua_State* L, int) {
  SDK_TRY(j, joints_arg(L, 2));
  orvik::posture::JointPose m;
  put(m.mutable_joint(), j);
  // The reader's own L hides the starter's, and it captures nothing: it is stored in the request
  // and must not depend on the starter's locals, which are gone by the time a later reply is read.
  return request(L, "measure_manipulation", m, [](lua_State* L, const std::string& t) -> E {
    SDK_TRY(r, parse<orvik::posture::Manipulation>(t));
    lua_pushnumber(L, r.manipulation());
    return 1;
  });
}

// Accepts a pose of either kind; the controller computes the result and the reply is read as a
// Cartesian pose.
R kinematics_forward(lua_State* L, int) {
  SDK_TRY(p, pose_arg(L, 2));
  orvik::posture::PoseRequest m;
  *m.mutable_pose() = std::move(p);
  return request(L, "get_forward_kin", m, cart_reader);
}

// The reply is a joint pose. The optional argument 3 gives reference joints for the solution.
R kinematics_inverse(lua_State* L, int) {
  SDK_TRY(p, pose_arg(L, 2));
  orvik::posture::GetInverseKinRequest m;
  *m.mutable_pose() = std::move(p);
  // mutable_refer() creates the sub-message by being called, so it is reached only when the
  // argument is there; otherwise the request carries no reference at all.
  if (!args::absent(L, 3)) {
    SDK_TRY(refer, joints_arg(L, 3));
    put(m.mutable_refer()->mutable_joint(), refer);
  }
  return request(L, "get_inverse_kin", m, joint_reader);
}

// Argument 2 fills `from` and argument 3 fills `from_to`; swapping them asks for a different
// transform.
R pose_trans(lua_State* L, int) {
  SDK_TRY(from, pose_arg(L, 2));
  SDK_TRY(to, pose_arg(L, 3));
  orvik::posture::GetPoseTransRequest m;
  *m.mutable_from() = std::move(from);
  *m.mutable_from_to() = std::move(to);
  return request(L, "get_pose_trans", m, cart_reader);
}

// The offset must be Cartesian (argument 3), while the base pose may be of either kind. Both are
// read before the request is filled, so a bad offset is reported ahead of a bad frame in argument
// 4.
R pose_add(lua_State* L, int) {
  SDK_TRY(p, pose_arg(L, 2));
  SDK_TRY(delta, cart_arg(L, 3));
  orvik::posture::GetPoseAddRequest m;
  *m.mutable_pose() = std::move(p);
  // The delta travels as a full Pose, so its kind has to be set by hand next to its Cartesian
  // value. The optional frame is attached to the delta, not to the base pose.
  auto* d = m.mutable_delta();
  d->set_kind(orvik::posture::Pose::CARTESIAN);
  *d->mutable_cart() = std::move(delta);
  if (!args::absent(L, 4)) {
    SDK_TRY(frame, cart_arg(L, 4));
    *d->mutable_cart_frame() = custom_frame(frame);
  }
  return request(L, "get_pose_add", m, cart_reader);
}

// Same request message as get_forward_kin, and only the API method name makes it an inversion.
R pose_inverse(lua_State* L, int) {
  SDK_TRY(p, pose_arg(L, 2));
  orvik::posture::PoseRequest m;
  *m.mutable_pose() = std::move(p);
  return request(L, "get_pose_inverse", m, cart_reader);
}

// Arguments: name, optional pose, optional dir, optional reference joints. Without a pose the
// request has no `data` field. The arguments are read in order, so the first wrong one is the one
// reported.
R save_pose(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  orvik::posture::SavePoseRequest m;
  m.set_name(std::move(name));
  if (!args::absent(L, 3)) {
    SDK_TRY(p, pose_arg(L, 3));
    *m.mutable_data() = std::move(p);
  }
  SDK_TRY(dir, args::opt_text(L, 4));
  m.set_dir(dir.value_or(""));
  // Reference joints go with a Cartesian pose only. For a joint pose, or with no pose given,
  // argument 5 is not looked at, so even a wrong value there raises no error. has_data() is tested
  // first, so the kind is read from a pose that was really given.
  if (m.has_data() && m.data().kind() == orvik::posture::Pose::CARTESIAN && !args::absent(L, 5)) {
    SDK_TRY(refer, joints_arg(L, 5));
    put(m.mutable_data()->mutable_joint()->mutable_joint(), refer);
  }
  return request(L, "save_pose", m, none);
}

// May take two requests: the stored pose is loaded first, and if it is Cartesian the controller is
// asked to resolve it. With argument 4 true the second call is get_forward_kin and gives a
// Cartesian pose; otherwise it is get_inverse_kin and gives joints.
R load_pose(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  SDK_TRY(dir, args::opt_text(L, 3));
  const bool cartesian = args::opt_bool(L, 4).value_or(false);
  SDK_TRY(params, params_of(load_req(std::move(name), std::move(dir))));
  // `cartesian` is captured by value because the continuation runs when the first reply has
  // arrived, after this starter has returned.
  return chain(L, "load_pose", std::move(params), [cartesian](const std::string& t) -> std::expected<Then, std::string> {
    SDK_TRY(pose, parse<orvik::posture::Pose>(t));
    // Kinds above 2 are folded into 0, so a pose of a kind unknown here is treated like an empty
    // one. Below, 1 means joints and what remains is handled as Cartesian.
    const int kind = pose.kind() > 2 ? 0 : static_cast<int>(pose.kind());
    // No second request: the reader ignores its text and pushes nil, so the script can test for a
    // pose without content.
    if (kind == 0) return Then{std::nullopt, [](lua_State* L, const std::string&) -> E { lua_pushnil(L); return 1; }, ""};
    if (kind == 1) {
      // The joint part is written back to JSON because a Then carries text for its reader, not a
      // message; joint_reader then parses it as it would a reply from the controller.
      auto text = json::to_json(pose.joint());
      if (!text) return std::unexpected(std::string("the pose has no JSON form"));
      return Then{std::nullopt, joint_reader, std::move(*text)};
    }
    if (cartesian) {
      orvik::posture::PoseRequest m;
      *m.mutable_pose() = std::move(pose);
      // A failure to build the second request's params ends the chain with that error, and the
      // second request is not sent.
      SDK_TRY(p, params_of(m));
      return Then{std::pair{std::string("get_forward_kin"), std::move(p)}, cart_reader, ""};
    }
    orvik::posture::GetInverseKinRequest m;
    *m.mutable_pose() = std::move(pose);
    SDK_TRY(p, params_of(m));
    return Then{std::pair{std::string("get_inverse_kin"), std::move(p)}, joint_reader, ""};
  });
}

// There is no frame call of its own: the request is a Cartesian pose whose only content is a
// reference to the stored frame by name and dir, and forward kinematics resolves it to a plain
// Cartesian pose.
R load_frame(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  SDK_TRY(dir, args::opt_text(L, 3));
  orvik::posture::PoseRequest m;
  m.mutable_pose()->set_kind(orvik::posture::Pose::CARTESIAN);
  *m.mutable_pose()->mutable_cart_frame_index() = load_req(std::move(name), std::move(dir));
  return request(L, "get_forward_kin", m, cart_reader);
}

// ---- motion -----------------------------------------------------------------------------------------------

constexpr char kPauseMove[] = "pause_move";
// The API names are arrays at namespace scope because they serve as template arguments of
// empty_call, plain, move and task_call: C++ does not accept a string literal there, but does
// accept an array with static storage.
constexpr char kResumeMove[] = "resume_move";
constexpr char kStopMove[] = "stop_move";
constexpr char kStartTeach[] = "start_teach_mode";
constexpr char kEndTeach[] = "end_teach_mode";

constexpr char kWaitMove[] = "wait_move";

constexpr char kRunningMotion[] = "get_running_motion";

constexpr char kGetMotionState[] = "get_motion_state";

// Goes through enum_member and not parse<>, so a state added by a newer controller reads as "WAIT"
// instead of failing the call.
E motion_state_reader(lua_State* L, const std::string& t) {
  SDK_TRY(state, enum_member(t, "state", *orvik::motion::MotionState_descriptor()));
  return name_of(L, motion_state_name(state));
}

// Reads four arguments in a row from `first`: acceleration, velocity, then optional time and
// radius. Acceleration comes before velocity, the reverse of the setters below. For movej `first`
// is 3, so acc is 3, velocity 4, time 5 and radius 6; movec starts at 5 and ends at 8.
std::expected<orvik::motion::MoveParam, std::string> move_param(lua_State* L, int first) {
  SDK_TRY(a, args::f64(L, first));
  SDK_TRY(v, args::f64(L, first + 1));
  SDK_TRY(t, args::opt_f64(L, first + 2));
  SDK_TRY(r, args::opt_f64(L, first + 3));
  orvik::motion::MoveParam p;
  p.set_velocity(v);
  p.set_acc(a);
  // Time and radius left out by the script are sent as 0, so a request does not tell 0 from
  // absent.
  p.set_time(t.value_or(0));
  p.set_radius(r.value_or(0));
  return p;
}

// The shared starter of the moves with one target: the pose at 2, the motion parameters from 3.
// The script gets the id of the motion, which wait_move and get_motion_state take.
template <const char* Name>
R move(lua_State* L, int) {
  SDK_TRY(p, pose_arg(L, 2));
  SDK_TRY(param, move_param(L, 3));
  orvik::motion::MoveRequest m;
  *m.mutable_pose() = std::move(p);
  *m.mutable_param() = std::move(param);
  return request(L, Name, m, id_reader<orvik::motion::MotionIndex>);
}
// The script names are shorter than the API's: towardj, movej and movel in kMethods are sent under
// these.
constexpr char kTowardJ[] = "toward_joint";
constexpr char kMoveJ[] = "move_joint";
constexpr char kMoveL[] = "move_linear";

// Takes a via pose before the target, and a rotation value at 4, which pushes the motion
// parameters back to 5 through 8.
R movec(lua_State* L, int) {
  SDK_TRY(via, pose_arg(L, 2));
  SDK_TRY(p, pose_arg(L, 3));
  SDK_TRY(rad, args::f64(L, 4));
  SDK_TRY(param, move_param(L, 5));
  orvik::motion::MovecRequest m;
  *m.mutable_pose_via() = std::move(via);
  *m.mutable_pose() = std::move(p);
  m.set_rad(rad);
  *m.mutable_param() = std::move(param);
  return request(L, "move_circular", m, id_reader<orvik::motion::MotionIndex>);
}

// joints, then the velocity list when `with_v`, the acceleration list when `with_a`, then t.
template <bool with_v, bool with_a>
R move_points(lua_State* L, int) {
  // `n` advances only past the lists this variant takes, so the duration's index follows from the
  // flags: it is argument 5 for move_pvat, 4 for move_pvt and 3 for move_pt.
  int n = 2;
  SDK_TRY(joints, f64_list_arg(L, n++));
  std::vector<double> v, a;
  // `vs` lives only inside this block, so it is moved to `v`, which stays empty in variants
  // without velocities; the loop below then needs no flags.
  if constexpr (with_v) {
    SDK_TRY(vs, f64_list_arg(L, n++));
    v = std::move(vs);
  }
  if constexpr (with_a) {
    SDK_TRY(as, f64_list_arg(L, n++));
    a = std::move(as);
  }
  SDK_TRY(t, args::f64(L, n));
  orvik::motion::MovePvatRequest m;
  // The joints list sets the number of entries. The k-th velocity and acceleration belong to the
  // k-th joint; where a list is shorter, the field stays unset, and surplus elements are not sent.
  // With 6 joints and 4 velocities, joints 4 and 5 (counted from 0) carry no velocity.
  for (std::size_t k = 0; k < joints.size(); ++k) {
    auto* j = m.add_joints();
    j->set_pose(joints[k]);
    if (k < v.size()) j->set_velocity(v[k]);
    if (k < a.size()) j->set_acc(a[k]);
  }
  m.set_duration(t);
  return request(L, "move_pvat", m, none);
}

// Runs a stored trajectory by name and dir; the reply gives a motion id, as with the other moves
// but unlike move_points, which returns nothing.
R move_trajectory(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  SDK_TRY(dir, args::opt_text(L, 3));
  return request(L, "move_trajectory", load_req(std::move(name), std::move(dir)), id_reader<orvik::motion::MotionIndex>);
}

// The acceleration comes first and the speeds second, as in speedl. The speeds are read like a
// joint pose, one value per joint.
R speedj(lua_State* L, int) {
  SDK_TRY(a, args::f64(L, 2));
  SDK_TRY(v, joints_arg(L, 3));
  SDK_TRY(t, args::opt_f64(L, 4));
  orvik::motion::SpeedJRequest m;
  put(m.mutable_speed()->mutable_joint(), v);
  m.mutable_param()->set_acc(a);
  m.mutable_param()->set_time(t.value_or(0));
  // Set for speedj and speedl alike, with no argument to turn it off.
  m.mutable_param()->set_constrained(true);
  return request(L, "speed_joint", m, id_reader<orvik::motion::MotionIndex>);
}

// The speed is read as a Cartesian pose. The optional frame at 5 comes after the time, so a script
// that wants a frame but no time has to leave 4 empty explicitly.
R speedl(lua_State* L, int) {
  SDK_TRY(a, args::f64(L, 2));
  SDK_TRY(v, cart_arg(L, 3));
  SDK_TRY(t, args::opt_f64(L, 4));
  orvik::motion::SpeedLRequest m;
  *m.mutable_speed() = std::move(v);
  if (!args::absent(L, 5)) {
    SDK_TRY(frame, cart_arg(L, 5));
    *m.mutable_frame() = custom_frame(frame);
  }
  m.mutable_param()->set_acc(a);
  m.mutable_param()->set_time(t.value_or(0));
  m.mutable_param()->set_constrained(true);
  return request(L, "speed_linear", m, id_reader<orvik::motion::MotionIndex>);
}

// ---- io ---------------------------------------------------------------------------------------------------

R set_dio_mode(lua_State* L, int) {
  // Written out rather than made with plain<> because read_digital_mode returns a conversion
  // error, which has to pass through arg_error to get its argument number and method name.
  SDK_TRY(dev, device_arg(L, 2));
  SDK_TRY(pin, args::u32(L, 3));
  auto mode = lua::conv::read_digital_mode(L, 4);
  if (!mode) return std::unexpected(arg_error(4, mode.error()));
  orvik::io::SetDioModeRequest m;
  m.set_device(dev);
  m.set_pin(pin);
  m.set_mode(*mode);
  return request(L, "set_dio_mode", m, none);
}

constexpr char kGetDioMode[] = "get_dio_mode";

E dio_mode_reader(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<orvik::io::GetDioModeResponse>(t));
  // Bit 0 alone decides: modes 1 and 3 read as "OUTPUT", 0 and 2 as "INPUT".
  return name_of(L, (static_cast<int>(r.mode()) & 1) != 0 ? "OUTPUT" : "INPUT");
}

constexpr char kSetDo[] = "set_do";
constexpr char kGetDo[] = "get_do";
constexpr char kGetDi[] = "get_di";

constexpr char kGetDos[] = "get_dos";
constexpr char kGetDis[] = "get_dis";

constexpr char kSetAo[] = "set_ao";
constexpr char kGetAo[] = "get_ao";
constexpr char kGetAi[] = "get_ai";

// Collected as doubles, so both analog list calls share one reader whatever float type the message
// uses.
E aio_values(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<orvik::io::GetAioPinsResponse>(t));
  const std::vector<double> v(r.values().begin(), r.values().end());
  return pushed(lua::conv::push_f64_list(L, v));
}
constexpr char kGetAos[] = "get_aos";
constexpr char kGetAis[] = "get_ais";

// ---- signals, storage, plugins, tasks ---------------------------------------------------------------------

constexpr char kSetSignal[] = "set_signal";
constexpr char kAddSignal[] = "add_signal";
constexpr char kGetSignal[] = "get_signal";
constexpr char kGetSignals[] = "get_signals";

// Signal values are signed 32-bit, matching get_signals. The list is read before the request is
// built, so a wrong element sends nothing.
R set_signals(lua_State* L, int) {
  SDK_TRY(key, args::u32(L, 2));
  auto values = lua::conv::read_i32_list(L, 3);
  if (!values) return std::unexpected(arg_error(3, values.error()));
  orvik::signal::SetSignalsRequest m;
  m.set_key(key);
  put(m.mutable_values(), *values);
  return request(L, "set_signals", m, none);
}

constexpr char kSetItem[] = "set_item";
constexpr char kGetItem[] = "get_item";
constexpr char kGetItems[] = "get_items";

// Unwraps the reply: the script gets a list of items, not a table with an `items` field.
E items_reader(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<orvik::storage::Items>(t));
  return pushed(lua::conv::push_messages(L, r.items()));
}

// The parameters are optional, and leaving them out gives the same request as an empty list. Each
// string becomes one entry, in order.
R run_plugin_cmd(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  orvik::plugin::RunPluginCmdRequest m;
  m.set_name(std::move(name));
  if (!args::absent(L, 3)) {
    auto ps = lua::conv::read_text_list(L, 3);
    if (!ps) return std::unexpected(arg_error(3, ps.error()));
    for (auto& p : *ps) m.add_params(std::move(p));
  }
  return request(L, "run_plugin_cmd", m, message_reader<orvik::CommandStdout>);
}

// Arguments: name, optional string parameters, optional dir, parallel flag, loop count. The script
// gets the new task's id, which wait_task, get_task_state and the cancel, pause and resume calls
// accept.
R start_task(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  orvik::task::StartTaskRequest m;
  m.set_name(std::move(name));
  if (!args::absent(L, 3)) {
    auto ps = lua::conv::read_text_list(L, 3);
    if (!ps) return std::unexpected(arg_error(3, ps.error()));
    for (auto& p : *ps) m.add_params(std::move(p));
  }
  SDK_TRY(dir, args::opt_text(L, 4));
  m.set_dir(dir.value_or(""));
  m.set_is_parallel(args::opt_bool(L, 5).value_or(false));
  SDK_TRY(loop_to, args::opt_u32(L, 6));
  // Defaults to 1 and not to 0, unlike the other optional numbers in these starters; an explicit 0
  // is passed on as 0.
  m.set_loop_to(loop_to.value_or(1));
  // The kind is fixed, so tasks started through this method are Lua tasks.
  m.set_kind(orvik::task::LUA);
  return request(L, "start_task", m, id_reader<orvik::task::TaskIndex>);
}

// Reduces the running tasks to their ids, in the order of the reply; an empty reply gives an empty
// list.
R get_task_list(lua_State* L, int) {
  return request(L, "load_running_tasks", "[{}]", [](lua_State* L, const std::string& t) -> E {
    SDK_TRY(r, parse<orvik::task::Tasks>(t));
    std::vector<std::uint32_t> ids;
    for (const auto& task : r.tasks()) ids.push_back(task.id());
    return pushed(lua::conv::push_int_list(L, std::span<const std::uint32_t>(ids)));
  });
}

// Params for a call on one task. A missing id is sent as 0, the id get_main_task_id also asks for.
// Returns finished params text and not the message, so callers pass it straight to the string form
// of request().
std::expected<std::string, std::string> task_index(lua_State* L, int n) {
  SDK_TRY(id, args::opt_u32(L, n));
  orvik::task::TaskIndex m;
  m.set_id(id.value_or(0));
  return params_of(m);
}

R get_main_task_id(lua_State* L, int) {
  return request(L, "load_task", "[{\"id\":0}]", [](lua_State* L, const std::string& t) -> E {
    // Looks at the `id` member alone and not at the whole task message, so other fields of the
    // reply, such as an unknown state, cannot fail the call.
    auto v = json::parse(t);
    if (!v) return std::unexpected("Parse error: " + v.error().display());
    const json::Value* id = v->find("id");
    std::uint64_t n = 0;
    // An id that is missing, negative or no number leaves `n` at 0, which is reported as nil
    // below: to the script, no main task and no usable id are the same.
    if (id != nullptr && id->type() == json::Type::Number && id->as_number().kind == json::Number::Kind::Unsigned)
      n = id->as_number().u;
    if (n == 0) lua_pushnil(L);
    else lua_pushinteger(L, static_cast<lua_Integer>(n));
    return 1;
  });
}

// The script gets the task's output as one string. It is pushed with its length, so NUL bytes
// inside are kept.
R wait_task(lua_State* L, int) {
  SDK_TRY(p, task_index(L, 2));
  return request(L, "wait_task", std::move(p), [](lua_State* L, const std::string& t) -> E {
    SDK_TRY(r, parse<orvik::task::TaskStdout>(t));
    lua_pushlstring(L, r.stdout().data(), r.stdout().size());
    return 1;
  });
}

// Uses the same API call as get_main_task_id but reads only `state`. A reply without a state, or
// with one unknown here, gives "NONE".
R get_task_state(lua_State* L, int) {
  SDK_TRY(p, task_index(L, 2));
  return request(L, "load_task", std::move(p), [](lua_State* L, const std::string& t) -> E {
    SDK_TRY(state, enum_member(t, "state", *orvik::task::TaskState_descriptor()));
    return name_of(L, task_state_name(state));
  });
}

// The shared starter of cancel, pause and resume: one optional task id, no result.
template <const char* Name>
R task_call(lua_State* L, int) {
  SDK_TRY(p, task_index(L, 2));
  return request(L, Name, std::move(p), none);
}
constexpr char kCancelTask[] = "cancel_task";
constexpr char kPauseTask[] = "pause_task";
constexpr char kResumeTask[] = "resume_task";

// ---- serial and Modbus ------------------------------------------------------------------------------------

constexpr char kSerialTimeout[] = "set_serial_timeout";
constexpr char kSerialBaud[] = "set_serial_baud_rate";
constexpr char kModbusTimeout[] = "set_modbus_timeout";

// Here the device is free text naming a port, unlike the IO methods, whose device_arg maps the
// text to an enum.
R set_serial_parity(lua_State* L, int) {
  SDK_TRY(dev, args::text(L, 2));
  auto parity = lua::conv::read_parity(L, 3);
  if (!parity) return std::unexpected(arg_error(3, parity.error()));
  orvik::serial::SetSerialParityRequest m;
  m.set_device(std::move(dev));
  m.set_parity(*parity);
  return request(L, "set_serial_parity", m, none);
}

// The data is a list of byte values; each becomes one element of the repeated field, in the order
// to be sent.
R write_serial(lua_State* L, int) {
  SDK_TRY(dev, args::text(L, 2));
  auto data = lua::conv::read_u8_list(L, 3);
  if (!data) return std::unexpected(arg_error(3, data.error()));
  orvik::serial::WriteSerialRequest m;
  m.set_device(std::move(dev));
  for (auto b : *data) m.add_data(b);
  return request(L, "write_serial", m, none);
}

constexpr char kReadSerial[] = "read_serial";
constexpr char kWriteCoil[] = "write_single_coil";

// The counterpart of write_serial: received data comes back as a list of integers, not as a Lua
// string.
E serial_data(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<orvik::serial::ReadSerialResponse>(t));
  const std::vector<std::uint32_t> v(r.data().begin(), r.data().end());
  return pushed(lua::conv::push_int_list(L, std::span<const std::uint32_t>(v)));
}

// Device and pin are both names here, whereas the pin of the IO methods is a number. The list's
// length decides how many coils are written.
R write_multiple_coils(lua_State* L, int) {
  SDK_TRY(dev, args::text(L, 2));
  SDK_TRY(pin, args::text(L, 3));
  auto values = lua::conv::read_bool_list(L, 4);
  if (!values) return std::unexpected(arg_error(4, values.error()));
  orvik::modbus::SetCoilsRequest m;
  m.set_device(std::move(dev));
  m.set_pin(std::move(pin));
  for (bool b : *values) m.add_values(b);
  return request(L, "write_multiple_coils", m, none);
}

// Shared by read_coils and read_discrete_inputs, which differ only in the API method. The values
// arrive as Lua booleans, matching what write_multiple_coils takes.
E coil_values(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<orvik::modbus::GetCoilsResponse>(t));
  return pushed(lua::conv::push_bool_list(L, std::vector<bool>(r.values().begin(), r.values().end())));
}
constexpr char kReadCoils[] = "read_coils";
constexpr char kReadDiscrete[] = "read_discrete_inputs";

constexpr char kWriteRegister[] = "write_single_register";

// Values are read as 32-bit unsigned numbers and sent as they are; nothing here limits them to a
// register's 16 bits.
R write_multiple_registers(lua_State* L, int) {
  SDK_TRY(dev, args::text(L, 2));
  SDK_TRY(pin, args::text(L, 3));
  auto values = lua::conv::read_u32_list(L, 4);
  if (!values) return std::unexpected(arg_error(4, values.error()));
  orvik::modbus::SetRegistersRequest m;
  m.set_device(std::move(dev));
  m.set_pin(std::move(pin));
  put(m.mutable_values(), *values);
  return request(L, "write_multiple_registers", m, none);
}

constexpr char kReadHolding[] = "read_holding_registers";
constexpr char kReadInput[] = "read_input_registers";

// ---- claw, LED, voice, fan --------------------------------------------------------------------------------

constexpr char kInitClaw[] = "init_claw";
constexpr char kSetClaw[] = "set_claw";
constexpr char kGetClaw[] = "get_claw";

// Returns the stored style to the script and does not apply it; the result goes through the
// script-side type that set_led_style reads, so a script can load, change and set a style.
R load_led_style(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  SDK_TRY(dir, args::opt_text(L, 3));
  return request(L, "load_led_style", load_req(std::move(name), std::move(dir)), [](lua_State* L, const std::string& t) -> E {
    SDK_TRY(r, parse<orvik::led::LedStyle>(t));
    return pushed(lua::conv::push_led_style(L, orvik_proto::script::led::from_api(r)));
  });
}

// One style covers light and voice, which the API sets with two calls: the parts are split here,
// then set_led is sent and set_voice follows.
R set_led_style(lua_State* L, int) {
  auto s = lua::conv::read_led_style(L, 2);
  if (!s) return std::unexpected(arg_error(2, s.error()));
  orvik::led::LedData led;
  led.set_mode(static_cast<orvik::led::LedMode>(s->mode));
  led.set_speed(static_cast<orvik::led::LedSpeed>(s->speed));
  for (auto c : s->colors) led.add_colors(static_cast<orvik::led::LedColor>(c));
  orvik::led::VoiceData voice;
  voice.set_voice(static_cast<orvik::led::VoiceKind>(s->voice));
  voice.set_volume(static_cast<orvik::led::Volume>(s->volume));
  // Both params are built before anything is sent, so a style whose voice part cannot be encoded
  // does not change the light either.
  SDK_TRY(led_p, params_of(led));
  SDK_TRY(voice_p, params_of(voice));
  // The first reply's content is ignored; it serves only as the signal to go on. `voice_p` is
  // captured by value since it must outlive this starter. A failure of the second call leaves the
  // light already set.
  return chain(L, "set_led", std::move(led_p), [voice_p](const std::string&) -> std::expected<Then, std::string> {
    return Then{std::pair{std::string("set_voice"), voice_p}, none, ""};
  });
}

constexpr char kSetLed[] = "set_led";
constexpr char kSetVoice[] = "set_voice";
constexpr char kSetFan[] = "set_fan";

// ---- system, TCP, speed factor, status, payload, gravity --------------------------------------------------

constexpr char kStartSys[] = "start_sys";
constexpr char kStopSys[] = "stop_sys";
constexpr char kPowerdown[] = "powerdown";
constexpr char kReboot[] = "reboot";
constexpr char kStop[] = "stop";
constexpr char kEstop[] = "estop";
constexpr char kFindZero[] = "find_zero";
constexpr char kGetTcp[] = "get_tcp";
constexpr char kGetKinData[] = "get_kin_data";
constexpr char kGetPhyData[] = "get_phy_data";
constexpr char kGetPayload[] = "get_payload";
constexpr char kGetGravity[] = "get_gravity";

// Reads a stored tool pose and hands it to the script; making it current is a separate set_tcp
// call.
R load_tcp(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  SDK_TRY(dir, args::opt_text(L, 3));
  return request(L, "load_tcp", load_req(std::move(name), std::move(dir)), cart_reader);
}

// The pose itself is the request message, with no wrapper around it, so it is passed to request()
// directly.
R set_tcp(lua_State* L, int) {
  SDK_TRY(tcp, cart_arg(L, 2));
  return request(L, "set_tcp", tcp, none);
}

constexpr char kSetKinFactor[] = "set_kin_factor";

// The script speaks of a velocity factor, the API of a kin factor; only its speed_factor is
// returned, as the integer set_velocity_factor takes.
R get_velocity_factor(lua_State* L, int) {
  return request(L, "get_kin_factor", "[{}]", [](lua_State* L, const std::string& t) -> E {
    SDK_TRY(r, parse<orvik::kinematic::KinFactor>(t));
    lua_pushinteger(L, r.speed_factor());
    return 1;
  });
}

// A reply without a reason reads as 0 and gives "NONE", the same text as a reason this build does
// not know.
E estop_reader(lua_State* L, const std::string& t) {
  SDK_TRY(reason, enum_member(t, "reason", *orvik::system::EstopReason_descriptor()));
  return name_of(L, estop_name(reason));
}

// An unknown state gives "DISCONNECTED" through robot_state_name, so that text does not prove that
// the connection is lost.
E robot_state_reader(lua_State* L, const std::string& t) {
  SDK_TRY(state, enum_member(t, "state", *orvik::system::RobotState_descriptor()));
  return name_of(L, robot_state_name(state));
}

// Converted with from_api before the push, so the script's field layout is that of the script-side
// type and not of the API message.
E kin_data_reader(lua_State* L, const std::string& t) {
  SDK_TRY(r, parse<orvik::kinematic::KinData>(t));
  return pushed(lua::conv::push_kin_data(L, orvik_proto::script::kinematic::from_api(r)));
}

constexpr char kGetEstop[] = "get_estop_reason";
constexpr char kGetRobotState[] = "get_robot_state";

R load_payload(lua_State* L, int) {
  SDK_TRY(name, args::text(L, 2));
  SDK_TRY(dir, args::opt_text(L, 3));
  return request(L, "load_payload", load_req(std::move(name), std::move(dir)), message_reader<orvik::dynamic::Payload>);
}

// Mass and centre of gravity can be given separately: a part the script leaves out is not set in
// the request, instead of being sent as 0. To give only the centre of gravity the script must
// still fill position 2 with an empty argument.
R set_payload(lua_State* L, int) {
  SDK_TRY(mass, args::opt_f64(L, 2));
  orvik::dynamic::SetPayloadRequest m;
  if (mass) m.set_mass(*mass);
  if (!args::absent(L, 3)) {
    SDK_TRY(cog, message_arg<orvik::posture::Position>(L, 3));
    *m.mutable_cog() = std::move(cog);
  }
  return request(L, "set_payload", m, none);
}

// Gravity is a vector sent as a bare Position, the same message get_gravity reads back.
R set_gravity(lua_State* L, int) {
  SDK_TRY(g, message_arg<orvik::posture::Position>(L, 2));
  return request(L, "set_gravity", g, none);
}

// Setters of the plain calls' request fields.
#define SDK_SET(field) [](auto& m, auto v) { m.set_##field(std::move(v)); }
// Generic lambdas, so one setter serves several request types that have a field of that name. They
// capture nothing, which lets them be constants and template arguments of Arg. The argument's
// reader fixes the value type: kSetValue takes a u32 for set_do but a double for set_ao.
constexpr auto kSetDevice = SDK_SET(device);
constexpr auto kSetPin = SDK_SET(pin);
constexpr auto kSetCount = SDK_SET(count);
constexpr auto kSetValue = SDK_SET(value);
constexpr auto kSetKey = SDK_SET(key);
using Device = Arg<device_arg, kSetDevice>;       // an IO method's device name
using DeviceName = Arg<args::text, kSetDevice>;  // a serial port's or Modbus device's name
using Pin = Arg<args::u32, kSetPin>;
using PinName = Arg<args::text, kSetPin>;
using Count = Arg<args::u32, kSetCount>;
using Key = Arg<args::u32, kSetKey>;

// The script's name for each method and its starter. The name need not equal the API's: teach_mode
// sends start_teach_mode, and get_velocity_factor sends get_kin_factor. A row's position becomes
// the template index of its entry(), so rows can be added or moved freely as long as names stay
// unique.
constexpr Method kMethods[] = {
    {"measure_manipulation", measure_manipulation},
    {"kinematics_forward", kinematics_forward},
    {"kinematics_inverse", kinematics_inverse},
    {"pose_trans", pose_trans},
    {"pose_add", pose_add},
    {"pose_inverse", pose_inverse},
    {"save_pose", save_pose},
    {"load_pose", load_pose},
    {"load_frame", load_frame},
    {"pause_move", empty_call<kPauseMove>},
    {"resume_move", empty_call<kResumeMove>},
    {"stop_move", empty_call<kStopMove>},
    {"wait_move", plain<orvik::motion::MotionIndex, kWaitMove, none, Arg<args::opt_u32, [](auto& m, auto v) { m.set_id(v.value_or(0)); }>>},
    {"get_running_motion", empty_call<kRunningMotion, id_reader<orvik::motion::MotionIndex>>},
    {"get_motion_state", plain<orvik::motion::MotionIndex, kGetMotionState, motion_state_reader, Arg<args::u32, SDK_SET(id)>>},
    {"towardj", move<kTowardJ>},
    {"movej", move<kMoveJ>},
    {"movel", move<kMoveL>},
    {"movec", movec},
    {"move_pvat", move_points<true, true>},
    {"move_pvt", move_points<true, false>},
    {"move_pt", move_points<false, false>},
    {"move_trajectory", move_trajectory},
    {"speedj", speedj},
    {"speedl", speedl},
    {"teach_mode", empty_call<kStartTeach>},
    {"end_teach_mode", empty_call<kEndTeach>},
    {"set_dio_mode", set_dio_mode},
    {"get_dio_mode", plain<orvik::io::GetDioModeRequest, kGetDioMode, dio_mode_reader, Device, Pin>},
    {"set_do", plain<orvik::io::SetDoPinRequest, kSetDo, none, Device, Pin, Arg<args::u32, kSetValue>>},
    {"get_do", plain<orvik::io::GetDioPinRequest, kGetDo, int_value<orvik::io::GetDioPinResponse>, Device, Pin>},
    {"get_di", plain<orvik::io::GetDioPinRequest, kGetDi, int_value<orvik::io::GetDioPinResponse>, Device, Pin>},
    {"get_dos", plain<orvik::io::GetDioPinsRequest, kGetDos, int_values<orvik::io::GetDioPinsResponse>, Device, Pin, Count>},
    {"get_dis", plain<orvik::io::GetDioPinsRequest, kGetDis, int_values<orvik::io::GetDioPinsResponse>, Device, Pin, Count>},
    {"set_ao", plain<orvik::io::SetAoPinRequest, kSetAo, none, Device, Pin, Arg<args::f64, kSetValue>>},
    {"get_ao", plain<orvik::io::GetAioPinRequest, kGetAo, number_value<orvik::io::GetAioPinResponse>, Device, Pin>},
    {"get_ai", plain<orvik::io::GetAioPinRequest, kGetAi, number_value<orvik::io::GetAioPinResponse>, Device, Pin>},
    {"get_aos", plain<orvik::io::GetAioPinsRequest, kGetAos, aio_values, Device, Pin, Count>},
    {"get_ais", plain<orvik::io::GetAioPinsRequest, kGetAis, aio_values, Device, Pin, Count>},
    {"set_signal", plain<orvik::signal::SetSignalRequest, kSetSignal, none, Key, Arg<args::i32, kSetValue>>},
    {"add_signal", plain<orvik::signal::SetSignalRequest, kAddSignal, none, Key, Arg<args::i32, kSetValue>>},
    {"set_signals", set_signals},
    {"get_signal", plain<orvik::signal::GetSignalRequest, kGetSignal, int_value<orvik::signal::GetSignalResponse>, Key>},
    {"get_signals", plain<orvik::signal::GetSignalsRequest, kGetSignals, int_values<orvik::signal::GetSignalsResponse, std::int32_t>, Key, Arg<args::u32, SDK_SET(len)>>},
    {"set_item", plain<orvik::storage::Item, kSetItem, none, Arg<args::text, kSetKey>, Arg<args::text, kSetValue>>},
    {"get_item", plain<orvik::storage::ItemIndex, kGetItem, message_reader<orvik::storage::Item>, Arg<args::text, kSetKey>>},
    {"get_items", plain<orvik::storage::GetItemsRequest, kGetItems, items_reader, Arg<args::text, SDK_SET(prefix)>>},
    {"run_plugin_cmd", run_plugin_cmd},
    {"start_task", start_task},
    {"get_task_list", get_task_list},
    {"get_main_task_id", get_main_task_id},
    {"wait_task", wait_task},
    {"get_task_state", get_task_state},
    {"cancel_task", task_call<kCancelTask>},
    {"pause_task", task_call<kPauseTask>},
    {"resume_task", task_call<kResumeTask>},
    {"set_serial_timeout", plain<orvik::serial::SetSerialTimeoutRequest, kSerialTimeout, none, DeviceName, Arg<args::u32, SDK_SET(timeout)>>},
    {"set_serial_baud_rate", plain<orvik::serial::SetSerialBaudRateRequest, kSerialBaud, none, DeviceName, Arg<args::u32, SDK_SET(baud_rate)>>},
    {"set_serial_parity", set_serial_parity},
    {"write_serial", write_serial},
    {"read_serial", plain<orvik::serial::ReadSerialRequest, kReadSerial, serial_data, DeviceName, Arg<args::u32, SDK_SET(len)>>},
    {"set_modbus_timeout", plain<orvik::modbus::SetModbusTimeoutRequest, kModbusTimeout, none, DeviceName, Arg<args::u32, SDK_SET(timeout)>>},
    {"write_single_coil", plain<orvik::modbus::SetCoilRequest, kWriteCoil, none, DeviceName, PinName, Arg<truth, kSetValue>>},
    {"write_multiple_coils", write_multiple_coils},
    {"read_coils", plain<orvik::modbus::GetCoilsRequest, kReadCoils, coil_values, DeviceName, PinName, Count>},
    {"read_discrete_inputs", plain<orvik::modbus::GetCoilsRequest, kReadDiscrete, coil_values, DeviceName, PinName, Count>},
    {"write_single_register", plain<orvik::modbus::SetRegisterRequest, kWriteRegister, none, DeviceName, PinName, Arg<args::u32, kSetValue>>},
    {"write_multiple_registers", write_multiple_registers},
    {"read_holding_registers", plain<orvik::modbus::GetRegistersRequest, kReadHolding, int_values<orvik::modbus::GetRegistersResponse>, DeviceName, PinName, Count>},
    {"read_input_registers", plain<orvik::modbus::GetRegistersRequest, kReadInput, int_values<orvik::modbus::GetRegistersResponse>, DeviceName, PinName, Count>},
    {"init_claw", plain<orvik::claw::InitClawRequest, kInitClaw, none, Arg<opt_truth, SDK_SET(force)>>},
    {"set_claw", plain<orvik::claw::SetClawRequest, kSetClaw, none, Arg<args::opt_f64, [](auto& m, auto v) { if (v) m.set_force(*v); }>, Arg<args::opt_f64, [](auto& m, auto v) { if (v) m.set_amplitude(*v); }>>},
    {"get_claw", empty_call<kGetClaw, message_reader<orvik::claw::Claw>>},
    {"load_led_style", load_led_style},
    {"set_led_style", set_led_style},
    {"set_led", plain<orvik::led::LedData, kSetLed, none, Arg<args::i32, [](auto& m, auto v) { m.set_mode(static_cast<orvik::led::LedMode>(v)); }>, Arg<args::i32, [](auto& m, auto v) { m.set_speed(static_cast<orvik::led::LedSpeed>(v)); }>, Arg<args::i32_seq, [](auto& m, const auto& v) { for (auto c : v) m.add_colors(static_cast<orvik::led::LedColor>(c)); }>>},
    {"set_voice", plain<orvik::led::VoiceData, kSetVoice, none, Arg<args::i32, [](auto& m, auto v) { m.set_voice(static_cast<orvik::led::VoiceKind>(v)); }>, Arg<args::i32, [](auto& m, auto v) { m.set_volume(static_cast<orvik::led::Volume>(v)); }>>},
    {"set_fan", plain<orvik::led::FanData, kSetFan, none, Arg<args::i32, [](auto& m, auto v) { m.set_mode(static_cast<orvik::led::FanMode>(v)); }>>},
    {"start_sys", empty_call<kStartSys>},
    {"stop_sys", empty_call<kStopSys>},
    {"powerdown", empty_call<kPowerdown>},
    {"reboot", empty_call<kReboot>},
    {"stop", empty_call<kStop>},
    {"estop", empty_call<kEstop>},
    {"find_zero", empty_call<kFindZero>},
    {"load_tcp", load_tcp},
    {"set_tcp", set_tcp},
    {"get_tcp", empty_call<kGetTcp, cart_reader>},
    {"set_velocity_factor", plain<orvik::kinematic::KinFactor, kSetKinFactor, none, Arg<args::i32, SDK_SET(speed_factor)>>},
    {"get_velocity_factor", get_velocity_factor},
    {"get_estop_reason", empty_call<kGetEstop, estop_reader>},
    {"get_kin_data", empty_call<kGetKinData, kin_data_reader>},
    {"get_robot_state", empty_call<kGetRobotState, robot_state_reader>},
    {"get_phy_data", empty_call<kGetPhyData, message_reader<orvik::system::PhyData>>},
    {"load_payload", load_payload},
    {"set_payload", set_payload},
    {"get_payload", empty_call<kGetPayload, message_reader<orvik::dynamic::Payload>>},
    {"set_gravity", set_gravity},
    {"get_gravity", empty_call<kGetGravity, message_reader<orvik::posture::Position>>},
};

// A method's entry: its starter, with the method named for the argument errors it gives.
template <std::size_t I>
R entry(lua_State* L, int nargs) {
  // The previous name is kept and put back afterwards, so a starter entered from within another
  // does not leave its name behind. The view points at a string literal in kMethods and stays
  // valid for the whole program.
  const std::string_view outer = std::exchange(t_method, kMethods[I].name);
  // Argument errors are formed inside this call, while the name is set. Reply readers run later
  // without it, which is why their errors carry "Parse error: " and no method name.
  auto r = kMethods[I].start(L, nargs);
  t_method = outer;
  return r;
}

// Copies the table with each starter replaced by its entry<I>. A plain function pointer cannot
// carry the row it belongs to, so each row gets its own instance of entry with the index built in.
template <std::size_t... I>
constexpr std::array<Method, sizeof...(I)> entries(std::index_sequence<I...>) {
  return {Method{kMethods[I].name, entry<I>}...};
}

// Built at compile time from the size of kMethods, so a new row needs no change here. Callers must
// get this table, not kMethods: calling a starter directly would leave t_method unset, and
// argument errors would lack the method's name.
constexpr auto kEntries = entries(std::make_index_sequence<std::size(kMethods)>());
#undef SDK_SET

}  // namespace

// The span refers to a constant with static storage, so callers may keep it, and pointers into it,
// without copying.
std::span<const Method> api_methods() { return kEntries; }

}  // namespace orvik_sdk::detail
