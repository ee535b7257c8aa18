#pragma once
// Debug form of messages, for log lines and error texts:
//   Position { x: 0.1, y: 0.0, z: 0.5 }
//   Pose { kind: Joint, cart: None, cart_frame_index: None, cart_frame: None, joint: Some(JointPose { joint: [0.0, 1.25] }) }
// The bare type name and the fields in declaration order; sub-messages and optional scalars as
// None or Some(...); lists in square brackets, maps in braces; numbers in shortest round-trip
// form with a decimal point or an exponent; strings quoted with escapes; enumerations by debug
// name (the debug_name option, else the value name in UpperCamelCase) or the bare number when it
// names no value. A message without fields prints as its name.
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
class EnumDescriptor;
}  // namespace google::protobuf

namespace orvik_proto::debug {

struct Options {
  /// Integers and undefined enumeration numbers in lower-case hexadecimal.
  bool hex = false;
};

std::string to_string(const google::protobuf::Message& m, Options options = {});
void append(std::string& out, const google::protobuf::Message& m, Options options = {});

/// Debug name of an enumeration number, or the number (decimal, or hexadecimal with `hex`).
std::string enum_name(const google::protobuf::EnumDescriptor& e, int number, Options options = {});

/// A double as the debug form prints it (1.0, 0.1, 1e-7, 1e16, NaN, inf).
void append_double(std::string& out, double v);

/// A string as the debug form prints it: in double quotes, with escapes.
void append_quoted(std::string& out, std::string_view s);

}  // namespace orvik_proto::debug
