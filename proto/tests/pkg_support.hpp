#pragma once
// Table-driven checks of API packages: every case names its message type by descriptor, gives
// its input as JSON text or protobuf bytes in hexadecimal, and states the expected output. An
// expected failure is written as "!" followed by the error text (reader errors without their
// position).
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace pkg {

namespace pb = google::protobuf;

/// A new default message of the type.
std::unique_ptr<pb::Message> make(const pb::Descriptor* type);

/// The top-level messages of every API package.
std::vector<const pb::Descriptor*> api_messages();

/// The message's compact JSON, or "!" and the write error.
std::string write_json(const pb::Message& m);
/// Reads `json` as the type and writes it back compactly, or "!" and the first error.
std::string round_trip(const pb::Descriptor* type, std::string_view json);

/// Bytes as lower-case hexadecimal pairs separated by blanks, and back.
std::string hex(std::string_view bytes);
std::string unhex(std::string_view hex);

/// Reads `json` and encodes it as a stored record: hexadecimal bytes, or "!" and the read error.
std::string encode_hex(const pb::Descriptor* type, std::string_view json);
/// Decodes hexadecimal bytes as a stored record and writes it as JSON, or "!" and the decode
/// (or write) error text.
std::string decode_json(const pb::Descriptor* type, std::string_view hex_bytes);
/// Builds a message from hexadecimal bytes with the stock protobuf parser (numbers kept as
/// they come) and writes it as JSON: the way to reach values a client cannot send.
std::string write_parsed(const pb::Descriptor* type, std::string_view hex_bytes);

/// JSON read and written back.
struct JsonCase {
  const pb::Descriptor* type;
  std::string_view in;
  std::string out;  // compact JSON written back, or "!error"
};
void expect_json(std::span<const JsonCase> cases);

/// A stored record: JSON form and protobuf bytes, both ways.
struct WireCase {
  const pb::Descriptor* type;
  std::string_view json;  // read, then encoded; decoding the bytes writes round_trip(json)
  std::string_view hex;
};
void expect_wire(std::span<const WireCase> cases);

/// Bytes that decode to a given JSON or fail with a given text.
struct DecodeCase {
  const pb::Descriptor* type;
  std::string_view hex;
  std::string out;  // JSON, or "!error"
};
void expect_decode(std::span<const DecodeCase> cases);

/// Messages built from bytes (stock parser) and written as JSON.
struct WriteCase {
  const pb::Descriptor* type;
  std::string_view hex;
  std::string out;  // JSON, or "!Invalid variant N"
};
void expect_write(std::span<const WriteCase> cases);

/// Debug form of a message read from JSON.
struct DebugCase {
  const pb::Descriptor* type;
  std::string_view json;
  std::string_view debug;
};
void expect_debug(std::span<const DebugCase> cases);

/// Debug form of a message built from bytes (stock parser).
struct DebugHexCase {
  const pb::Descriptor* type;
  std::string_view hex;
  std::string_view debug;
};
void expect_debug_hex(std::span<const DebugHexCase> cases);

}  // namespace pkg
