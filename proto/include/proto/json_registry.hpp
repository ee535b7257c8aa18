#pragma once
// Custom JSON codecs for the few values the generic mapping cannot express. A .proto names one
// with a field option `(orvik.options.json_codec) = "name"` or a message option
// `(orvik.options.json_message_codec) = "name"`; code registers the functions under that name
// before the first message that uses it is read or written (a package's init function, called
// once at start-up and by its tests). An unregistered name fails the read or write with
// "no JSON codec registered under `name`".
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "proto/json.hpp"

namespace google::protobuf {
class Message;
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace orvik_proto::json {

enum class ReadOutcome : std::uint8_t {
  Value,   // the field now holds a value (a second occurrence of the key is a duplicate)
  Null,    // the value was null and the field stays absent (the key may occur again)
  Failed,  // an error is recorded in the reader
};

/// Reads and writes one field's value.
struct FieldCodec {
  /// Reads the value at the reader's position into `field` of `msg`.
  ReadOutcome (*read)(Reader& r, google::protobuf::Message& msg, const google::protobuf::FieldDescriptor& field);
  /// Writes the member (key and value), or nothing to leave it out. Returns false with `error` set
  /// to refuse the whole write.
  bool (*write)(Writer& w, const google::protobuf::Message& msg, const google::protobuf::FieldDescriptor& field,
                std::string& error);
};

/// Reads and writes every value of one message type (null, where a field accepts it, is handled
/// before: the field stays absent).
struct MessageCodec {
  /// Reads the value at the reader's position into `msg` (which holds defaults).
  bool (*read)(Reader& r, google::protobuf::Message& msg);
  /// Writes the message as one value. Returns false with `error` set to refuse the whole write.
  bool (*write)(Writer& w, const google::protobuf::Message& msg, std::string& error);
};

void register_field_codec(std::string_view name, FieldCodec codec);
void register_message_codec(std::string_view name, MessageCodec codec);

/// The generic rule for one field, for codecs that wrap it.
ReadOutcome read_field_generic(Reader& r, google::protobuf::Message& msg, const google::protobuf::FieldDescriptor& field);
bool write_field_generic(Writer& w, const google::protobuf::Message& msg, const google::protobuf::FieldDescriptor& field,
                         std::string& error);

// For converters between messages and other value trees that keep this mapping's keys and codecs
// (the Lua bridge).
/// The further keys read as the field (aliases), besides its declared name.
std::span<const std::string> field_aliases(const google::protobuf::FieldDescriptor& field);
/// The codec the field's value goes through: null for the generic rule. Error: the field names a
/// codec that is not registered ("no JSON codec registered under `name`").
std::expected<const FieldCodec*, std::string> field_codec(const google::protobuf::FieldDescriptor& field);
/// The codec every value of the message type goes through: null for the generic rule. Errors as
/// for field_codec.
std::expected<const MessageCodec*, std::string> message_codec(const google::protobuf::Descriptor& d);

}  // namespace orvik_proto::json
