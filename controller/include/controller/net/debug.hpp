/*
 * Specializes fmt::formatter for the CAN and process-image records, so a log call can hand a
 * record to a plain "{}". Formatting nests: FrameData prints its two halves, a half prints its CAN
 * slots and board words, and the payload variants go through format_payload, which pairs a kind
 * name with the payload's own formatter. A format method writes at ctx.out() and returns the
 * advanced iterator, which the enclosing formatter continues from; nothing is kept between calls.
 * Labels sit in the format string and values in the argument list, matched by position alone, so a
 * change to a record has to be made in both.
 */
#pragma once
// Debug forms of the bus records for log lines: every record prints its name and its fields by name in
// declaration order, variants print the payload kind around the payload ("Joint(JointSendData { cmd: 0, ... })"),
// SerialNumber prints as a one-element tuple ("SerialNumber(3)") and enumerations print their names.
// Formatting writes straight into the logger's buffer (no allocation). Include only where a record is logged.
#include <fmt/format.h>

#include <variant>

#include "controller/net/can/frame.hpp"
#include "controller/net/can/ids.hpp"
#include "controller/net/can/payload.hpp"
#include "controller/net/pdo.hpp"

namespace controller::net::debug {

/// Base of the record formatters below: takes no format options ("{}" only).
struct Plain {
  // Consumes nothing: fmt expects the closing brace at the returned position, so "{}" is accepted
  // and something like "{:x}" is rejected. Being constexpr lets fmt run this check while compiling
  // a literal format string.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
};

/// "[1, 2, 3]" for a byte array.
template <class Range>
struct Bytes {
  // A reference, not a copy: the array must outlive the wrapper. The uses below create the wrapper
  // as a temporary inside the format_to call, which ends before the record goes away.
  const Range& r;
};

}  // namespace controller::net::debug

// Specializations of fmt::formatter cannot be declared inside controller::net::debug, so that
// namespace is closed before this one and reopened later for format_payload.
template <class Range>
struct fmt::formatter<controller::net::debug::Bytes<Range>> : controller::net::debug::Plain {
  // Templated on the context so that the same body serves whichever output iterator fmt formats
  // into.
  template <class Ctx>
  auto format(const controller::net::debug::Bytes<Range>& b, Ctx& ctx) const {
    // The position is carried by hand: every write must advance out, which is why the results of
    // format_to are assigned back. Dropping an assignment could overwrite text already written.
    auto out = ctx.out();
    *out++ = '[';
    bool first = true;
    for (auto v : b.r) {
      // The separator goes before an element, not after it, so there is no trailing comma. Bytes
      // 1, 2, 3 give "1", then ", 2", then ", 3"; an empty range skips the loop and prints "[]".
      if (!first) out = fmt::format_to(out, ", ");
      // The cast makes the element print as a decimal number even if its type is a character type:
      // 65 prints as "65", not "A".
      out = fmt::format_to(out, "{}", static_cast<unsigned>(v));
      first = false;
    }
    *out++ = ']';
    return out;
  }
};

// Wraps a byte-array member for "{}", because fmt/format.h alone has no formatter for arrays.
// decltype supplies the template argument from the member's declared type, so the array length
// need not be spelled out. The macro is undefined at the end of the header and can be used only up
// to there.
#define ORVIK_NET_BYTES(x) controller::net::debug::Bytes<decltype(x)>{x}

template <>
struct fmt::formatter<controller::net::can::joint::JointSendData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::joint::JointSendData& d, Ctx& ctx) const {
    // Doubled braces are fmt's escape for one literal brace; single ones are placeholders.
    // Swapping two arguments of similar type still compiles and silently prints values under the
    // wrong labels.
    return fmt::format_to(ctx.out(), "JointSendData {{ cmd: {}, arg1: {}, arg2: {}, inertia: {}, torque: {} }}",
                          d.cmd, d.arg1, d.arg2, d.inertia, d.torque);
  }
};
template <>
struct fmt::formatter<controller::net::can::joint::JointRecvData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::joint::JointRecvData& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "JointRecvData {{ torque: {}, speed: {}, position: {}, arg1: {}, arg2: {} }}",
                          d.torque, d.speed, d.position, d.arg1, d.arg2);
  }
};
template <>
struct fmt::formatter<controller::net::can::joint::JointError> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::joint::JointError& e, Ctx& ctx) const {
    // The ten named fields are printed one by one; _reserved is what remains of to_bits() once its
    // low ten bits are shifted out. For example, bits 0x0C01 print _reserved as 3, since 0x0C01 >>
    // 10 is 3. Turning a reserved bit into a named field means adjusting the shift too.
    return fmt::format_to(ctx.out(),
                          "JointError {{ can_unstable: {}, voltage_low: {}, voltage_exceed: {}, motor_stop: {}, "
                          "short_circuit: {}, temperature: {}, motor_encoder_error: {}, joint_encoder_error: {}, "
                          "ics_error: {}, pos_cmd_diff_exceed: {}, _reserved: {} }}",
                          e.can_unstable, e.voltage_low, e.voltage_exceed, e.motor_stop, e.short_circuit,
                          e.temperature, e.motor_encoder_error, e.joint_encoder_error, e.ics_error,
                          e.pos_cmd_diff_exceed, e.to_bits() >> 10);
  }
};
template <>
struct fmt::formatter<controller::net::can::led::LedSendData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::led::LedSendData& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(),
                          "LedSendData {{ mode: {}, speed: {}, time: {}, color1: {}, color2: {}, _reserved: {}, "
                          "color3: {}, color4: {}, voice: {}, fan: {}, volume: {}, _reserved2: {} }}",
                          d.mode, d.speed, d.time, d.color1, d.color2, d.reserved, d.color3, d.color4, d.voice,
                          d.fan, d.volume, d.reserved2);
  }
};
template <>
struct fmt::formatter<controller::net::can::led::LedRecvData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::led::LedRecvData& d, Ctx& ctx) const {
    // Here reserved is a byte array and needs the wrapper, whereas the reserved fields of
    // LedSendData are passed to "{}" directly.
    return fmt::format_to(ctx.out(), "LedRecvData {{ key1: {}, key2: {}, raw_val: {}, _reserved: {} }}", d.key1,
                          d.key2, d.raw_val, ORVIK_NET_BYTES(d.reserved));
  }
};
template <>
struct fmt::formatter<controller::net::can::flange::FlangeSendData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::flange::FlangeSendData& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "FlangeSendData {{ version: {}, data: {} }}", d.version,
                          ORVIK_NET_BYTES(d.data));
  }
};
template <>
struct fmt::formatter<controller::net::can::flange::FlangeRecvData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::flange::FlangeRecvData& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "FlangeRecvData {{ version: {}, data: {} }}", d.version,
                          ORVIK_NET_BYTES(d.data));
  }
};
template <>
struct fmt::formatter<controller::net::can::claw::ClawSendData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::claw::ClawSendData& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "ClawSendData {{ amplitude: {}, force: {}, arg1: {}, arg2: {}, _reserved: {} }}",
                          d.amplitude, d.force, d.arg1, d.arg2, ORVIK_NET_BYTES(d.reserved));
  }
};
template <>
struct fmt::formatter<controller::net::can::claw::ClawRecvData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::claw::ClawRecvData& d, Ctx& ctx) const {
    // The reserved bytes come first here but last in ClawSendData, so the two argument lists
    // cannot be copied from one another.
    return fmt::format_to(ctx.out(), "ClawRecvData {{ _reserved: {}, amplitude: {}, force: {}, arg1: {}, arg2: {} }}",
                          ORVIK_NET_BYTES(d.reserved), d.amplitude, d.force, d.arg1, d.arg2);
  }
};
template <>
struct fmt::formatter<controller::net::can::dial::DialSendData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::dial::DialSendData& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "DialSendData {{ _reserved: {} }}", d.reserved);
  }
};
template <>
struct fmt::formatter<controller::net::can::dial::DialRecvData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::dial::DialRecvData& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "DialRecvData {{ value: {} }}", ORVIK_NET_BYTES(d.value));
  }
};
template <>
struct fmt::formatter<controller::net::can::UnknownData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::UnknownData& d, Ctx& ctx) const {
    // Prints no record name or braces, because format_payload already puts "Unknown(" and ")"
    // around it. Address 5 with bytes 1 and 2 would read "Unknown(5, [1, 2])"; formatted on its
    // own, the record is just "5, [1, 2]".
    return fmt::format_to(ctx.out(), "{}, {}", d.address, ORVIK_NET_BYTES(d.data));
  }
};

namespace controller::net::debug {
/// The variant's kind name around its payload.
template <class Variant, class Ctx>
auto format_payload(const Variant& v, Ctx& ctx) {
  // Indexed by v.index(), so the names must stand in the order of the alternatives of both
  // CanSendData and CanRecvData. A new alternative needs a name at the same position; a seventh
  // without one would read past the end of the table.
  static constexpr const char* kKinds[] = {"Joint", "Led", "Flange", "Claw", "Dial", "Unknown"};
  // The generic lambda is instantiated for each alternative, so the static type of d selects the
  // payload formatter while v.index() selects the name. Index 1 gives "Led(", then the payload's
  // text, then ")". A valueless variant makes std::visit throw std::bad_variant_access before the
  // table is read.
  return std::visit([&](const auto& d) { return fmt::format_to(ctx.out(), "{}({})", kKinds[v.index()], d); }, v);
}
}  // namespace controller::net::debug

template <>
struct fmt::formatter<controller::net::can::CanSendData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::CanSendData& d, Ctx& ctx) const {
    // The send and receive variants share one helper, and therefore one table of kind names.
    return controller::net::debug::format_payload(d, ctx);
  }
};
template <>
struct fmt::formatter<controller::net::can::CanRecvData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::CanRecvData& d, Ctx& ctx) const {
    return controller::net::debug::format_payload(d, ctx);
  }
};
template <>
struct fmt::formatter<controller::net::can::CanSend> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::CanSend& s, Ctx& ctx) const {
    // data is the variant, so its text nests: "CanSend { extid: ..., data: Joint(JointSendData {
    // ... }) }".
    return fmt::format_to(ctx.out(), "CanSend {{ extid: {}, data: {} }}", s.extid, s.data);
  }
};
template <>
struct fmt::formatter<controller::net::can::CanRecv> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::CanRecv& s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "CanRecv {{ extid: {}, data: {} }}", s.extid, s.data);
  }
};
template <>
struct fmt::formatter<controller::net::can::CanSendFrame> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::CanSendFrame& f, Ctx& ctx) const {
    const auto& c = f.can;
    // The seven slots are spelled out by index, so a different slot count means changing the
    // placeholders and the arguments together, here and in CanRecvFrame.
    return fmt::format_to(ctx.out(), "CanSendFrame {{ can: [{}, {}, {}, {}, {}, {}, {}] }}", c[0], c[1], c[2], c[3],
                          c[4], c[5], c[6]);
  }
};
template <>
struct fmt::formatter<controller::net::can::CanRecvFrame> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::can::CanRecvFrame& f, Ctx& ctx) const {
    const auto& c = f.can;
    return fmt::format_to(ctx.out(), "CanRecvFrame {{ can: [{}, {}, {}, {}, {}, {}, {}] }}", c[0], c[1], c[2], c[3],
                          c[4], c[5], c[6]);
  }
};

// Inherits the string_view formatter instead of Plain, so this type does accept string options:
// "{:>12}" right-aligns the name in twelve columns. The inherited parse stores the options and the
// inherited format applies them to the text from name(c).
template <>
struct fmt::formatter<controller::net::comboard::hardware::ethercat::pdo::FunctionCode>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(controller::net::comboard::hardware::ethercat::pdo::FunctionCode c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(controller::net::comboard::hardware::ethercat::pdo::name(c),
                                                    ctx);
  }
};
template <>
struct fmt::formatter<controller::net::comboard::hardware::ethercat::pdo::ComFunction>
    : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::comboard::hardware::ethercat::pdo::ComFunction& f, Ctx& ctx) const {
    // SerialNumber is written inline from its value. A word 0x00000583 read as serial 3, code 8
    // and data 5 prints "SerialNumber(3)", the name of code 8, and 5; the data is in decimal.
    return fmt::format_to(ctx.out(),
                          "ComFunction {{ serial_number: SerialNumber({}), function_code: {}, function_data: {} }}",
                          f.serial_number.value, f.function_code, f.function_data);
  }
};
template <>
struct fmt::formatter<controller::net::comboard::hardware::ethercat::pdo::Pdo7026> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::comboard::hardware::ethercat::pdo::Pdo7026& p, Ctx& ctx) const {
    // The mode pairs are indexed by hand so that they print as "[true, false]"; the byte wrapper
    // would cast them to 1 and 0. do_val and extra_do_val are bit masks shown in decimal: box
    // outputs 0 and 2 on give do_val 5.
    return fmt::format_to(ctx.out(),
                          "Pdo7026 {{ _reserved: {}, arm_power: {}, ao_mode: [{}, {}], ai_mode: [{}, {}], "
                          "extra_ao_mode: [{}, {}], extra_ai_mode: [{}, {}], _reserved2: {}, do_val: {}, "
                          "extra_do_val: {} }}",
                          p.reserved, p.arm_power, p.ao_mode[0], p.ao_mode[1], p.ai_mode[0], p.ai_mode[1],
                          p.extra_ao_mode[0], p.extra_ao_mode[1], p.extra_ai_mode[0], p.extra_ai_mode[1], p.reserved2,
                          p.do_val, p.extra_do_val);
  }
};
template <>
struct fmt::formatter<controller::net::comboard::hardware::ethercat::pdo::Pdo6016> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::comboard::hardware::ethercat::pdo::Pdo6016& p, Ctx& ctx) const {
    // The digital inputs are masks in decimal as well: box inputs 1 and 3 set give d_mb_in 10.
    return fmt::format_to(ctx.out(),
                          "Pdo6016 {{ power_off: {}, arm_power: {}, hard_estop: {}, can_error: {}, can_unstable: {}, "
                          "ec_board_error: {}, _reserved: {}, extra_io: {}, extra_ai_vol_switch: {}, d_mb_in: {}, "
                          "extra_d_mb_in: {} }}",
                          p.power_off, p.arm_power, p.hard_estop, p.can_error, p.can_unstable, p.ec_board_error,
                          p.reserved, p.extra_io, p.extra_ai_vol_switch, p.d_mb_in, p.extra_d_mb_in);
  }
};
template <>
struct fmt::formatter<controller::net::comboard::hardware::ethercat::pdo::FrameSendData>
    : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::comboard::hardware::ethercat::pdo::FrameSendData& d, Ctx& ctx) const {
    // Pdo7027 and Pdo7028 get no formatter here; their text is part of this string, with braces
    // escaped like the outer ones. A field added to either must be added here.
    return fmt::format_to(ctx.out(),
                          "FrameSendData {{ can: {}, pdo7026: {}, pdo7027: Pdo7027 {{ ao_1: {}, ao_2: {} }}, "
                          "pdo7028: Pdo7028 {{ extra_ao_1: {}, extra_ao_2: {} }}, pdo7029: {} }}",
                          d.can, d.pdo7026, d.pdo7027.ao_1, d.pdo7027.ao_2, d.pdo7028.extra_ao_1,
                          d.pdo7028.extra_ao_2, d.pdo7029);
  }
};
template <>
struct fmt::formatter<controller::net::comboard::hardware::ethercat::pdo::FrameRecvData>
    : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::comboard::hardware::ethercat::pdo::FrameRecvData& d, Ctx& ctx) const {
    // Pdo6017 and Pdo6018 are likewise spelled out inline, while pdo6016 and pdo6019 go through
    // their own formatters.
    return fmt::format_to(ctx.out(),
                          "FrameRecvData {{ can: {}, pdo6016: {}, pdo6017: Pdo6017 {{ ai_1: {}, ai_2: {} }}, "
                          "pdo6018: Pdo6018 {{ extra_ai_1: {}, extra_ai_2: {} }}, pdo6019: {} }}",
                          d.can, d.pdo6016, d.pdo6017.ai_1, d.pdo6017.ai_2, d.pdo6018.extra_ai_1,
                          d.pdo6018.extra_ai_2, d.pdo6019);
  }
};
template <>
struct fmt::formatter<controller::net::comboard::hardware::ethercat::pdo::FrameData> : controller::net::debug::Plain {
  template <class Ctx>
  auto format(const controller::net::comboard::hardware::ethercat::pdo::FrameData& d, Ctx& ctx) const {
    // Expands both halves in full, fourteen CAN slots and eight board words on a single line, so
    // one record makes a very long log entry.
    return fmt::format_to(ctx.out(), "FrameData {{ send: {}, recv: {} }}", d.send, d.recv);
  }
};

#undef ORVIK_NET_BYTES
