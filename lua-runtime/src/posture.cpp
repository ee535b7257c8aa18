// The posture library: kinematics and pose algebra on the robot's model, and the two converters between the
// command libraries' pose tables and the client library's.
#include <lua.hpp>

#include <array>

#include <fmt/format.h>

#include "commands.hpp"
#include "proto/posture.hpp"
#include "rc/error.hpp"

namespace lua::cmd::posture {

namespace asio = boost::asio;
using orvik::posture::CartesianPose;
using orvik::posture::JointPose;
using orvik::posture::Pose;

namespace {

// Takes the table by value, so a caller moves a finished table in and gets it back with `ok`
// appended after the fields it already had.
Value with_ok(Value t, bool ok) {
  t.record.emplace_back("ok", Value::boolean(ok));
  return t;
}

// The failure answer of the kinematics functions and pose_delta: a table holding nothing but `ok`
// = false. The script gets no error, so it has to test `ok` before it reads a coordinate or joint.
Value not_ok() {
  Value t;
  t.kind = Value::Kind::Record;
  return with_ok(std::move(t), false);
}

// A record without fields, which answer_cart gives for a failed request. Unlike not_ok it carries
// no `ok`, so a script recognises the failure by the missing pose fields.
Value empty_table() {
  Value t;
  t.kind = Value::Kind::Record;
  return t;
}

// A Cartesian result: its table, or an empty table.
void answer_cart(const std::shared_ptr<Pending>& p, const velmar::Result<CartesianPose>& r) {
  p->results = {r ? convert::cart2table(*r) : empty_table()};
}

// Keeps the order of `v`, so element k becomes joint k of the message; an empty vector gives a
// message without joints.
JointPose joint_pose(const std::vector<double>& v) {
  JointPose j;
  for (double d : v) j.add_joint(d);
  return j;
}

// Like the other operations here, it takes its arguments by value: the coroutine can still be
// suspended at co_await after the host function that spawned it has returned, and references to
// that function's locals would dangle. The result travels through `p`, which the call shares. A
// failed measurement is answered as 0.0, not as an error.
asio::awaitable<void> op_manipulation(Robot robot, JointPose joints, std::shared_ptr<Pending> p) {
  auto r = co_await robot.measure_manipulation(std::move(joints));
  p->results = {Value::number(r ? *r : 0.0)};
}

asio::awaitable<void> op_forward(Robot robot, Pose pose, std::shared_ptr<Pending> p) {
  auto r = co_await robot.kinematics_forward(std::move(pose));
  p->results = {r ? with_ok(convert::cart2table(*r), true) : not_ok()};
}

// Solves in up to two requests. A reference pose is first turned into joints by an inverse request
// of its own, without a neighbour; those joints then go as `near` into the request for `pose`.
// Without a reference, `near` stays empty and only the second request is made.
asio::awaitable<void> op_inverse(Robot robot, Pose pose, std::optional<Pose> refer, std::shared_ptr<Pending> p) {
  std::optional<JointPose> near;
  if (refer) {
    auto j = co_await robot.kinematics_inverse(std::move(*refer), std::nullopt);
    // A reference that cannot be solved ends the operation with `ok` = false; the target pose is
    // then not tried without it.
    if (!j) {
      p->results = {not_ok()};
      co_return;
    }
    near = std::move(*j);
  }
  auto j = co_await robot.kinematics_inverse(std::move(pose), std::move(near));
  if (!j) {
    p->results = {not_ok()};
    co_return;
  }
  // The joints are copied out of the message's repeated field because joints2table works on a
  // vector.
  const std::vector<double> v(j->joint().begin(), j->joint().end());
  p->results = {with_ok(convert::joints2table(v), true)};
}

asio::awaitable<void> op_times(Robot robot, Pose a, Pose b, std::shared_ptr<Pending> p) {
  answer_cart(p, co_await robot.pose_times(std::move(a), std::move(b)));
}

asio::awaitable<void> op_delta(Robot robot, Pose pose, bool flag, std::shared_ptr<Pending> p) {
  auto r = co_await robot.pose_delta(std::move(pose), flag);
  p->results = {r ? with_ok(convert::cart2table(*r), true) : not_ok()};
}

// The frame, when the script gave one, is already inside `delta` (see f_pose_add), so two poses
// are enough here.
asio::awaitable<void> op_add(Robot robot, Pose pose, Pose delta, std::shared_ptr<Pending> p) {
  answer_cart(p, co_await robot.pose_add(std::move(pose), std::move(delta)));
}

asio::awaitable<void> op_inverse_pose(Robot robot, Pose pose, std::shared_ptr<Pending> p) {
  answer_cart(p, co_await robot.pose_inverse(std::move(pose)));
}

// ---- host functions --------------------------------------------------------------------------------------------

void f_measure_manipulation(lua_State* L, Call& c) {
  // The host functions share one order: argument types first, then the robot, then the
  // conversions. The robot has to come before table2jpose and table2pose because they are given
  // its joint count, and it is moved into the operation only after the last of them.
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  const auto joints = convert::table2jpose(L, 1, robot->joint_count());
  if (!joints) return c.fail(std::string(joints.error()));
  c.spawn(op_manipulation(std::move(*robot), joint_pose(*joints), c.pending()));
}

void f_kinematics_forward(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  if (!pose) return c.fail(std::move(pose.error()));
  c.spawn(op_forward(std::move(*robot), std::move(*pose), c.pending()));
}

void f_kinematics_inverse(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  // Two answers in one: the expected fails for an unacceptable second argument, while its bool
  // tells whether a table is there at all. Testing only the first would treat an absent reference
  // as present.
  auto has_refer = arg_opt_table(L, 2);
  if (!has_refer) return c.fail(std::move(has_refer.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  if (!pose) return c.fail(std::move(pose.error()));
  std::optional<Pose> refer;
  if (*has_refer) {
    // The reference goes through the same conversion as the target, and a bad one fails the call
    // before any request is spawned.
    auto r = convert::table2pose(L, 2, robot->joint_count());
    if (!r) return c.fail(std::move(r.error()));
    refer = std::move(*r);
  }
  c.spawn(op_inverse(std::move(*robot), std::move(*pose), std::move(refer), c.pending()));
}

void f_pose_times(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  if (auto t = arg_table(L, 2); !t) return c.fail(std::move(t.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto a = convert::table2pose(L, 1, robot->joint_count());
  if (!a) return c.fail(std::move(a.error()));
  auto b = convert::table2pose(L, 2, robot->joint_count());
  if (!b) return c.fail(std::move(b.error()));
  c.spawn(op_times(std::move(*robot), std::move(*a), std::move(*b), c.pending()));
}

void f_pose_delta(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  const bool flag = lua::rt::arg_bool(L, 2);
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  if (!pose) return c.fail(std::move(pose.error()));
  c.spawn(op_delta(std::move(*robot), std::move(*pose), flag, c.pending()));
}

void f_pose_add(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  if (auto t = arg_table(L, 2); !t) return c.fail(std::move(t.error()));
  auto has_frame = arg_opt_table(L, 3);
  if (!has_frame) return c.fail(std::move(has_frame.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  if (!pose) return c.fail(std::move(pose.error()));
  // The delta is converted as a Cartesian pose, without a joint count, since the optional frame
  // below is attached to its Cartesian form.
  auto delta = convert::table2cpose(L, 2);
  if (!delta) return c.fail(std::move(delta.error()));
  if (*has_frame) {
    auto frame = convert::table2cpose(L, 3);
    if (!frame) return c.fail(std::move(frame.error()));
    auto* f = delta->mutable_cart_frame();
    // Drops whatever frame the conversion left in `delta`, so that only the position, rotation and
    // kinds set below remain.
    f->Clear();
    *f->mutable_position() = frame->cart().position();
    *f->mutable_rotation() = frame->cart().rotation();
    // Position and rotation each have their own kind. Both are set to CUSTOM to go with the values
    // just copied from the third argument; changing one alone would mix two frames.
    f->set_position_kind(orvik::posture::cartesian_frame::CUSTOM);
    f->set_rotation_kind(orvik::posture::cartesian_frame::CUSTOM);
  }
  c.spawn(op_add(std::move(*robot), std::move(*pose), std::move(*delta), c.pending()));
}

void f_pose_inverse(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  auto pose = convert::table2pose(L, 1, robot->joint_count());
  if (!pose) return c.fail(std::move(pose.error()));
  c.spawn(op_inverse_pose(std::move(*robot), std::move(*pose), c.pending()));
}

// The order is the mapping: the key at k stands for index k + 1 of the runtime's pose table, so
// index 4 is rz and index 6 is rx. Both converters below read it, and reordering it changes both
// directions together.
constexpr std::array<const char*, 6> kSdkKeys = {"x", "y", "z", "rz", "ry", "rx"};

// The client library's form: named keys for a Cartesian pose, a plain sequence for a joint pose.
void f_sdk_pose(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  // The presence of index 1 selects the form. Here it means a Cartesian pose, which becomes named
  // keys; without it the table is read as joints and answered as a sequence.
  auto first = convert::has_first(L, 1);
  if (!first) return c.fail(std::move(first.error()));
  if (!*first) return c.answer({number_list(convert::table2jpose(L, 1))});
  Value t;
  t.kind = Value::Kind::Record;
  for (std::size_t k = 0; k < kSdkKeys.size(); ++k) {
    // Lua indices start at 1, hence k + 1. A missing number becomes 0.0: {10, 20} gives x = 10, y
    // = 20 and zero for z, rz, ry and rx.
    t.record.emplace_back(kSdkKeys[k], Value::number(convert::field_number(L, 1, static_cast<lua_Integer>(k + 1)).value_or(0.0)));
  }
  c.answer({std::move(t)});
}

void f_lua_pose(lua_State* L, Call& c) {
  if (auto t = arg_table(L, 1); !t) return c.fail(std::move(t.error()));
  // The test reads the other way round from f_sdk_pose: in the client library's form a sequence is
  // a joint pose, and named keys are a Cartesian one.
  auto first = convert::has_first(L, 1);
  if (!first) return c.fail(std::move(first.error()));
  if (*first) {
    // At most nine joints come over from the client library's sequence.
    std::vector<double> joints;
    for (lua_Integer k = 1; k <= 9; ++k) {
      auto v = convert::field_number(L, 1, k);
      // The first index without a number ends the sequence, so {1, 2, nil, 4} gives two joints and
      // the 4 is not read.
      if (!v) break;
      joints.push_back(*v);
    }
    return c.answer({convert::joints2table(joints)});
  }
  std::array<double, 6> v{};
  // Missing keys count as zero: {x = 1, rz = 4} becomes {1, 0, 0, 4, 0, 0}.
  for (std::size_t k = 0; k < kSdkKeys.size(); ++k) v[k] = convert::field_number(L, 1, kSdkKeys[k]).value_or(0.0);
  c.answer({number_list(v)});
}

}  // namespace

std::expected<void, std::string> register_functions(lua_State* L) {
  // The two entries passing false are the converters, which neither fetch the robot nor spawn an
  // operation; they answer inside the call.
  const Fn fns[] = {
      {"measure_manipulation", f_measure_manipulation},
      {"kinematics_forward", f_kinematics_forward},
      {"kinematics_inverse", f_kinematics_inverse},
      {"pose_times", f_pose_times},
      {"pose_delta", f_pose_delta},
      {"pose_add", f_pose_add},
      {"pose_inverse", f_pose_inverse},
      {"sdk_pose", f_sdk_pose, false},
      {"lua_pose", f_lua_pose, false},
  };
  return set_all(L, fns);
}

}  // namespace lua::cmd::posture
