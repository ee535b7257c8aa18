#pragma once
// What the codecs need to know of a message or enumeration type, taken once from its descriptor
// (and the options of orvik/options.proto) and kept for the life of the process.
#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace orvik_proto::schema {

enum class Kind : std::uint8_t {
  Double, Float, Int32, Int64, Uint32, Uint64, Bool, String, Bytes, Enum,
  Message,    // a message of the API (or any other message type)
  Timestamp,  // google.protobuf.Timestamp
  Map,        // map<K, V>: repeated entry messages
};

/// Scalars whose repeated fields are written packed.
inline bool packable(Kind k) noexcept {
  return k == Kind::Double || k == Kind::Float || k == Kind::Int32 || k == Kind::Int64 || k == Kind::Uint32 ||
         k == Kind::Uint64 || k == Kind::Bool || k == Kind::Enum;
}

/// Wire type of one value of a field of kind `k` (of one element, for a repeated field): 0 varint,
/// 1 64-bit, 2 length-delimited, 5 32-bit.
inline std::uint32_t wire_of(Kind k) noexcept {
  switch (k) {
    case Kind::Double: return 1;
    case Kind::Float: return 5;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
    case Kind::Timestamp:
    case Kind::Map: return 2;
    default: return 0;
  }
}

struct EnumInfo {
  const google::protobuf::EnumDescriptor* desc = nullptr;
  std::vector<std::int32_t> numbers;      // declaration order
  std::vector<std::string> names;         // declaration order
  std::vector<std::string> quoted_names;  // names as JSON strings, for the writer
  std::vector<std::string> debug_names;   // UpperCamelCase or the debug_name option
  std::string expected;                   // expected one of: ["A", "B"]
  std::string variants;                   // `A` / `A` or `B` / one of `A`, `B`, `C`
  /// Index of the value with this number, or -1.
  int find_number(std::int32_t n) const noexcept;
  /// Index of the value with exactly this name, or -1.
  int find_name(std::string_view name) const noexcept;
};

struct MessageInfo;

/// How a well-formed record reads the value that follows one key (field number × 8 + wire type).
/// `Other` covers every key that needs the full rules: a declared field under a wire type it does
/// not take, groups, end-group keys, field number 0 and wire types 6 and 7.
enum class WireOp : std::uint8_t {
  Other,
  Varint, Fixed64, Fixed32,                  // one value of a declared scalar field
  Utf8, Bytes,                               // a length, then a string (checked as UTF-8) or bytes
  Message,                                   // a length, then a sub-message (also map entries)
  PackedFixed64, PackedFixed32, PackedVarint,  // a length, then a packed run of a repeated field
  SkipVarint, SkipFixed64, SkipFixed32, SkipLength,  // a field the message does not declare
};

struct KeyEntry {
  WireOp op = WireOp::Other;
  std::int16_t field = -1;  // index into MessageInfo::fields, -1 when undeclared
};

struct FieldInfo {
  const MessageInfo* owner = nullptr;  // the message that declares the field
  const google::protobuf::FieldDescriptor* fd = nullptr;
  Kind kind = Kind::Double;
  bool repeated = false;
  bool optional_scalar = false;  // proto3 optional: present or absent
  int number = 0;
  std::string name;                  // declared name, the JSON key
  std::string quoted_key;            // "name" as written
  std::vector<std::string> aliases;  // further keys read as this field
  std::string codec;                 // custom field codec, if any
  const MessageInfo* message = nullptr;    // Message, Map (the entry type)
  const EnumInfo* enumeration = nullptr;   // Enum
  // Map only: the entry's key and value fields.
  const FieldInfo* map_key = nullptr;
  const FieldInfo* map_value = nullptr;
};

struct MessageInfo {
  const google::protobuf::Descriptor* desc = nullptr;
  std::string name;       // bare name: Pose
  std::string full_name;  // orvik.posture.Pose
  std::string expected;   // struct orvik.posture.Pose
  std::string codec;      // custom message codec, if any
  // The generated class and its reflection, so walkers need not ask every message for it.
  const std::type_info* type = nullptr;
  const google::protobuf::Reflection* reflection = nullptr;
  const google::protobuf::Message* prototype = nullptr;  // default instance of the generated class
  bool is_empty = false;  // google.protobuf.Empty
  bool is_timestamp = false;
  bool is_map_entry = false;  // key and value are always encoded
  // Whether the JSON writer and the record encoder may work from the generated encoding
  // (-1 undecided, 0 no, 1 yes); decided on first use by those codecs.
  mutable std::atomic<std::int8_t> wire_json{-1};
  mutable std::atomic<std::int8_t> wire_record{-1};
  std::vector<FieldInfo> fields;  // declaration order
  std::vector<int> by_number_order;  // field indices in ascending field number (encoding order)
  // JSON keys (names and aliases) with their field index.
  std::vector<std::pair<std::string, int>> keys;
  // Field index by number: direct table for small numbers, sorted pairs for the rest.
  std::vector<std::int16_t> by_small_number;
  std::vector<std::pair<int, int>> by_large_number;
  // What follows each key whose field number has a slot in by_small_number (key = number × 8 +
  // wire type); larger keys are looked up through find_number and wire_op.
  std::vector<KeyEntry> by_small_key;

  /// Field index of a JSON key, or -1.
  int find_key(std::string_view key) const noexcept {
    for (const auto& [k, i] : keys)
      if (k.size() == key.size() && k == key) return i;
    return -1;
  }
  /// Field index of a field number, or -1.
  int find_number(std::uint32_t number) const noexcept;
};

/// The reflection of `m`, a message of the type `mi` describes.
inline const google::protobuf::Reflection* reflection(const google::protobuf::Message& m, const MessageInfo& mi) {
  if (mi.type == &typeid(m)) return mi.reflection;
  return m.GetReflection();
}
/// The reflection of `m`, a message that holds the field `f`.
inline const google::protobuf::Reflection* reflection(const google::protobuf::Message& m, const FieldInfo& f) {
  return reflection(m, *f.owner);
}

/// How a well-formed record reads the value under wire type `wire` of the field `f` (null: a
/// field the message does not declare).
WireOp wire_op(const FieldInfo* f, std::uint32_t wire) noexcept;

/// The information of a message type (built on first use; thread-safe; never freed).
const MessageInfo& message_info(const google::protobuf::Descriptor* desc);
const EnumInfo& enum_info(const google::protobuf::EnumDescriptor* desc);

/// UPPER_SNAKE to UpperCamel: LAST_FLANGE -> LastFlange.
std::string upper_camel(std::string_view upper_snake);

}  // namespace orvik_proto::schema

namespace orvik_proto::schema {

/// Entry indices of a map field, ordered by key, so that encodings and texts of equal maps are
/// equal whatever order the entries were inserted in.
std::vector<int> map_order(const google::protobuf::Message& m, const FieldInfo& f);

}  // namespace orvik_proto::schema
