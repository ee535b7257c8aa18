#pragma once
// What the message conversion needs of a message type, taken once from its descriptor and the JSON
// mapping (keys with their aliases, custom codecs) and kept for the life of the process.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "proto/json_registry.hpp"

namespace lua::conv::detail {

struct Shape;

struct FieldShape {
  enum class Form : std::uint8_t {
    Scalar,   // a number, flag, text or enumeration
    Message,  // a sub-message
    List,     // a repeated field (of `message` when it holds messages)
    Map,      // a map field; `message` is its entry type
    Codec,    // a custom codec reads and writes the value
  };
  const google::protobuf::FieldDescriptor* fd = nullptr;
  google::protobuf::FieldDescriptor::CppType type = google::protobuf::FieldDescriptor::CPPTYPE_INT32;
  Form form = Form::Scalar;
  bool presence = false;          // written only when present (sub-messages, optional scalars)
  const Shape* message = nullptr;  // the message type of Message, List of messages and Map
  // Codec: the registered codec, or null when none was registered under the field's codec name
  // when the shape was made (looked up again on use).
  const orvik_proto::json::FieldCodec* codec = nullptr;
};

struct Shape {
  const google::protobuf::Descriptor* desc = nullptr;
  // The generated class and its reflection, so that messages need not be asked for it.
  const std::type_info* type = nullptr;
  const google::protobuf::Reflection* reflection = nullptr;
  bool own_form = false;  // the JSON engine reads and writes it (a codec of its own, a timestamp)
  bool is_empty = false;  // google.protobuf.Empty: refuses every key
  std::vector<FieldShape> fields;                 // declaration order
  std::vector<std::pair<std::string, int>> keys;  // declared names and aliases, with their field index

  const google::protobuf::Reflection* reflection_of(const google::protobuf::Message& m) const {
    return type == &typeid(m) ? reflection : m.GetReflection();
  }
  /// Field index of a key, or -1. Keys usually come in declaration order, so the search starts
  /// after the last key found (`next`) and wraps around.
  int find_key(std::string_view key, std::size_t& next) const noexcept;
};

/// The shape of a message type (made on first use; thread-safe; never freed).
const Shape& shape_of(const google::protobuf::Descriptor* d);
const Shape& shape_of(const google::protobuf::Message& m);

}  // namespace lua::conv::detail
