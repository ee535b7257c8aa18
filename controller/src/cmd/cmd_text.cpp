// Text forms of commands, for log lines.
#include <variant>

#include "controller/cmd/cmd.hpp"
#include "controller/cmd/messages.hpp"
#include "debug_form.hpp"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik/system.pb.h"

namespace controller::cmd {
namespace {

using namespace debug_form;

// Joins several lambdas into one callable whose overloads are chosen by argument type, so that
// std::visit needs one lambda per alternative and a forgotten one does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// One put_sub() per family writes the inner part of the text, without the family name;
// append_text() puts that around it. std::get throws if the variant holds anything but Sleep.
void put_sub(std::string& out, const CommonCmd& c) {
  const auto& s = std::get<common::Sleep>(c);
  out += "Sleep(";
  fmt::format_to(std::back_inserter(out), "{}ms", s.span.count());
  out += ")";
}

void put_sub(std::string& out, const SystemCmd& c) {
  // Alternatives without printed data are written as a bare name. InitRobot is turned into its
  // protobuf message first, so that the message printer lays out its fields.
  std::visit(Overload{[&](const system::Estop&) { out += "Estop"; },
                      [&](const system::ArmPower&) { out += "ArmPower"; },
                      [&](const system::PowerOff&) { out += "PowerOff"; },
                      [&](const system::PauseMove&) { out += "PauseMove"; },
                      [&](const system::ResumeMove&) { out += "ResumeMove"; },
                      [&](const system::InitRobot& r) { tuple(out, "InitRobot", to_message(r.info)); }},
             c);
}

// The payload is ignored: the text is the same for every value.
void put_sub(std::string& out, const TestCmd&) { out += "Box"; }

void put_sub(std::string& out, const ButtonCmd& c) {
  std::visit(Overload{[&](const button::Enable& b) { tuple(out, "Enable", to_message(b.button)); },
                      [&](const button::Disable& b) { tuple(out, "Disable", to_message(b.button)); }},
             c);
}

void put_sub(std::string& out, const LedCmd& c) {
  // Single unnamed values use the tuple form and named ones the record form. Payloads that have a
  // to_message() are printed as messages, states by their status name.
  std::visit(Overload{[&](const led::SetLed& l) { record(out, "SetLed", "led", to_message(l.led)); },
                      [&](const led::SetFan& f) { record(out, "SetFan", "mode", f.mode); },
                      [&](const led::SetVoice& v) { record(out, "SetVoice", "voice", v.voice, "volume", v.volume); },
                      [&](const led::State& s) { tuple(out, "State", status::name(s.state)); },
                      [&](const led::SetLedStyles& s) { tuple(out, "SetLedStyles", to_message(s.styles)); },
                      [&](const led::SetLedStyle& s) {
                        // The conversion happens inside the optional, so that a missing style
                        // prints as None and a present one as Some(..) around the message.
                        std::optional<orvik::led::LedStyle> style;
                        if (s.style) style = to_message(*s.style);
                        tuple(out, "SetLedStyle", status::name(s.state), style);
                      },
                      [&](const led::GetLedStyles& g) { tuple(out, "GetLedStyles", g.tx); }},
             c);
}

// Written out by hand because the request is nested in a second pair of braces and its timeout
// carries a unit, which record() does not offer.
void put_sub(std::string& out, const ModbusCmd& c) {
  const auto& d = std::get<modbus::Send>(c).data;
  out += "Send(RequestData { address: ";
  put(out, d.address);
  out += ", request: ";
  // The bytes are copied into a vector to get the list form: the two bytes 3 and 16 print as [3,
  // 16].
  put(out, std::vector<std::uint8_t>(d.request.pdu.begin(), d.request.pdu.end()));
  // The reply channel has nothing to show, so fixed text stands in its place.
  out += ", rsp_ch: Sender { .. }, timeout: ";
  fmt::format_to(std::back_inserter(out), "{}ms", d.timeout);
  out += ", retry: ";
  put(out, d.retry);
  out += " })";
}

void put_sub(std::string& out, const IoCmd& c) {
  std::visit(Overload{[&](const io::SetDo& s) { record(out, "SetDo", "device", s.device, "pin", s.pin, "val", s.val); },
                      [&](const io::SetAo& s) {
                        // Built by hand for the Fixed(..) around the value. The value goes through
                        // fmt and not through put(), so a floating 1.0 would print as 1. The
                        // doubled brace in the format string yields a single closing one.
                        out += "SetAo { device: ";
                        put(out, s.device);
                        out += ", pin: ";
                        put(out, s.pin);
                        fmt::format_to(std::back_inserter(out), ", val: Fixed({}) }}", s.val);
                      },
                      [&](const io::SetAiMode& s) { record(out, "SetAiMode", "device", s.device, "pin", s.pin, "mode", s.mode); },
                      [&](const io::SetAoMode& s) { record(out, "SetAoMode", "device", s.device, "pin", s.pin, "mode", s.mode); },
                      [&](const io::SetDioMode& s) {
                        record(out, "SetDioMode", "device", s.device, "pin", s.pin, "mode", s.mode);
                      }},
             c);
}

// Motion and motor commands bring their own text functions; these two overloads let append_text()
// treat them like the other families.
void put_sub(std::string& out, const MotionCmd& c) { motion::append_text(out, c); }
void put_sub(std::string& out, const MotorCmd& c) { motor::append_text(out, c); }

void put_sub(std::string& out, const ForceCmd& c) {
  // SetForceKind prints its kind and then its address, both without field names, so the order of
  // the arguments is all that tells them apart in a log line.
  std::visit(Overload{[&](const force::SetForceKind& k) { tuple(out, "SetForceKind", k.kind, k.address); },
                      [&](const force::SetForce& f) { tuple(out, "SetForce", f.wrench); }},
             c);
}

void put_sub(std::string& out, const ClawCmd& c) {
  std::visit(Overload{[&](const claw::SetGripper& g) {
                        // Amplitude and force are labelled, while WriteGripper gives its address
                        // first and the value second without labels.
                        record(out, "SetGripper", "amplitude", g.amplitude, "force", g.force);
                      },
                      [&](const claw::Init& i) { record(out, "Init", "force", i.force); },
                      [&](const claw::WriteGripper& w) { tuple(out, "WriteGripper", w.address, w.value); }},
             c);
}

void put_sub(std::string& out, const OtaCmd& c) {
  std::visit(Overload{[&](const ota::Start& s) {
                        out += "Start { id: ";
                        put(out, s.id);
                        // Two-way choice: every partition kind other than Firmware is printed as
                        // Voice. The opening parenthesis is closed together with the data text
                        // below.
                        out += s.partition.kind == status::ota::Partition::Kind::Firmware ? ", partition: Firmware("
                                                                                          : ", partition: Voice(";
                        put(out, s.partition.value);
                        // The image data is left out and replaced by fixed text, which keeps the
                        // log line short whatever the size of the data.
                        out += "), data: OtaData { ... } }";
                      },
                      [&](const ota::SwitchPartition& s) {
                        record(out, "SwitchPartition", "id", s.id, "partition", s.partition);
                      }},
             c);
}

// Indexed by the position of the alternative in Cmd, so the order here must follow the variant's.
// A family added to or moved in Cmd needs the same change here.
constexpr std::string_view kFamilies[] = {"CommonCmd", "SystemCmd", "TestCmd",  "ButtonCmd", "LedCmd",
                                          "ModbusCmd", "IoCmd",     "MotionCmd", "MotorCmd", "ForceCmd",
                                          "ClawCmd",   "OtaCmd"};

}  // namespace

namespace cmd {

// Needs a Cmd that holds a value: the index is used without a range check. The view points to a
// literal and stays valid after the command is gone.
std::string_view family_name(const Cmd& c) noexcept { return kFamilies[c.index()]; }

// Gives the name of the inner command alone, for example Sleep, where family_name() gives
// CommonCmd. Each table is indexed by the alternative's position in its family's variant and must
// keep that order; a wrong order still compiles and yields wrong names.
std::string_view name(const Cmd& c) noexcept {
  static constexpr std::string_view kCommon[] = {"Sleep"};
  static constexpr std::string_view kSystem[] = {"Estop", "ArmPower", "PowerOff", "PauseMove", "ResumeMove", "InitRobot"};
  static constexpr std::string_view kTest[] = {"Box"};
  static constexpr std::string_view kButton[] = {"Enable", "Disable"};
  static constexpr std::string_view kLed[] = {"SetLed", "SetFan", "SetVoice", "State", "SetLedStyles", "SetLedStyle",
                                              "GetLedStyles"};
  static constexpr std::string_view kModbus[] = {"Send"};
  static constexpr std::string_view kIo[] = {"SetDo", "SetAo", "SetAiMode", "SetAoMode", "SetDioMode"};
  static constexpr std::string_view kForce[] = {"SetForceKind", "SetForce"};
  static constexpr std::string_view kClaw[] = {"SetGripper", "Init", "WriteGripper"};
  static constexpr std::string_view kOta[] = {"Start", "SwitchPartition"};
  // The tables are static, so the lambdas can use them without a capture. Motion and motor
  // commands are named by their own modules.
  return std::visit(Overload{[](const CommonCmd& m) { return kCommon[m.index()]; },
                             [](const SystemCmd& m) { return kSystem[m.index()]; },
                             [](const TestCmd& m) { return kTest[m.index()]; },
                             [](const ButtonCmd& m) { return kButton[m.index()]; },
                             [](const LedCmd& m) { return kLed[m.index()]; },
                             [](const ModbusCmd& m) { return kModbus[m.index()]; },
                             [](const IoCmd& m) { return kIo[m.index()]; },
                             [](const MotionCmd& m) { return motion::name(m); },
                             [](const MotorCmd& m) { return motor::name(m); },
                             [](const ForceCmd& m) { return kForce[m.index()]; },
                             [](const ClawCmd& m) { return kClaw[m.index()]; },
                             [](const OtaCmd& m) { return kOta[m.index()]; }},
                    c);
}

// Appends to what is already in the string. A Sleep with a count of 5 gives CommonCmd(Sleep(5ms)):
// the family name, then the text of put_sub() in parentheses.
void append_text(std::string& out, const Cmd& c) {
  out += family_name(c);
  out += "(";
  // The generic lambda is instantiated for each family and picks its put_sub() by type, so a new
  // family needs an overload of its own above.
  std::visit([&](const auto& sub) { put_sub(out, sub); }, c);
  out += ")";
}

std::string text(const Cmd& c) {
  std::string out;
  append_text(out, c);
  return out;
}

}  // namespace cmd
}  // namespace controller::cmd
