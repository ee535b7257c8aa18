// Text forms of the motor commands.
#include "controller/cmd/motor.hpp"
#include "debug_form.hpp"

namespace controller::cmd::motor {
namespace {

using namespace debug_form;

// Makes one callable out of the lambdas in append_text, with the branch chosen by the type of the
// command. A MotorCmd alternative that no lambda accepts does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Has the shape put_list expects of its callback: the output first, then one element.
void put_servo(std::string& out, const status::ServoParam& p) {
  record(out, "ServoParam", "position_kp", p.position_kp, "speed_kp", p.speed_kp, "speed_it", p.speed_it,
         "torque_cmd_filter", p.torque_cmd_filter);
}

// The fields run in three groups, acc, uni and dec, each as position_kp, speed_kp, speed_it.
void put_extra(std::string& out, const status::ExtraServoParam& p) {
  record(out, "ExtraServoParam", "acc_position_kp", p.acc_position_kp, "acc_speed_kp", p.acc_speed_kp, "acc_speed_it",
         p.acc_speed_it, "uni_position_kp", p.uni_position_kp, "uni_speed_kp", p.uni_speed_kp, "uni_speed_it",
         p.uni_speed_it, "dec_position_kp", p.dec_position_kp, "dec_speed_kp", p.dec_speed_kp, "dec_speed_it",
         p.dec_speed_it);
}

// Writes the brackets and separators and leaves each element to the callback, which must append to
// out itself. An empty vector gives "[]".
template <class T, class F>
void put_list(std::string& out, const std::vector<T>& v, F&& each) {
  out += "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    each(out, v[i]);
  }
  out += "]";
}

}  // namespace

// The table follows the order of the alternatives in MotorCmd, so a change to the variant needs
// the same change here.
std::string_view name(const MotorCmd& c) noexcept {
  static constexpr std::string_view kNames[] = {"Enable",   "FindZero",           "SetZero",
                                                "SetServo", "SetExtraServoParams", "ResetExtraServoParams"};
  return kNames[c.index()];
}

// Appends to out without clearing it. The names are written here apart from the table in name(),
// so the two must be kept alike.
void append_text(std::string& out, const MotorCmd& c) {
  std::visit(Overload{[&](const mo::Enable& m) { tuple(out, "Enable", m.enable); },
                      [&](const mo::FindZero&) { out += "FindZero"; },
                      [&](const mo::SetZero& m) {
                        out += "SetZero(";
                        // Prints the joints in the JointPose form rather than as a bare list, so
                        // the text begins "SetZero(JointPose { joint: [".
                        put_joint_pose(out, m.pose);
                        out += ", ";
                        put(out, m.flags);
                        out += ")";
                      },
                      [&](const mo::SetServo& m) {
                        out += "SetServo(";
                        put_list(out, m.params, put_servo);
                        out += ")";
                      },
                      [&](const mo::SetExtraServoParams& m) {
                        out += "SetExtraServoParams(";
                        put_list(out, m.params, put_extra);
                        out += ", ";
                        put(out, m.flags);
                        out += ")";
                      },
                      [&](const mo::ResetExtraServoParams& m) { tuple(out, "ResetExtraServoParams", m.flags); }},
             c);
}

}  // namespace controller::cmd::motor
