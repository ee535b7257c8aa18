#pragma once
// The JSON form of API messages, one mapping for every message type, driven by its descriptor:
// keys are the declared field names; every scalar, string, enumeration, list and map is written
// even at its default; sub-messages and proto3 optional scalars only when present; enumerations
// by name (read by name or defined number); uint64 as strings of digits; numbers are also read
// from strings; unknown keys are skipped; a key given twice is an error; non-finite doubles are
// written as null; google.protobuf.Timestamp as RFC 3339 text with +00:00; google.protobuf.Empty
// as {}. Field options of orvik/options.proto add read aliases and custom codecs.
//
// Thread: any thread; type information is built on first use of a type and shared.
// Errors: reading stops at the first error (text and line/column), and the message is then
// cleared; writing fails only on an enumeration number that names no value ("Invalid variant N")
// or an unrepresentable timestamp, and then appends nothing.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.hpp"

namespace google::protobuf {
class Message;
class Descriptor;
class EnumDescriptor;
}  // namespace google::protobuf

namespace orvik_proto::json {

/// Why a message could not be written.
struct WriteError {
  std::string text;
  const std::string& display() const noexcept { return text; }
  bool operator==(const WriteError&) const = default;
};

/// Reads a whole JSON text (blanks around the value allowed) into `out`.
std::expected<void, Error> read(std::string_view text, google::protobuf::Message& out);

/// Reads the message at the reader's position (null is refused, as for a top-level value).
/// On failure the error is in the reader and `out` is cleared.
[[nodiscard]] bool read_message(Reader& r, google::protobuf::Message& out);

/// Reads a whole JSON text as a message of type T.
template <class T>
std::expected<T, Error> from_json(std::string_view text) {
  T m;
  if (auto r = read(text, m); !r) return std::unexpected(std::move(r.error()));
  return m;
}

/// Appends the message's JSON form to `out`.
std::expected<void, WriteError> write(const google::protobuf::Message& m, std::string& out,
                                      Style style = Style::Compact);
/// Writes the message as the next value of a writer (on failure the writer's output is unusable).
std::expected<void, WriteError> write_message(Writer& w, const google::protobuf::Message& m);

/// The message's JSON form as a new string.
std::expected<std::string, WriteError> to_json(const google::protobuf::Message& m,
                                               Style style = Style::Compact);

/// A list of messages as one JSON array (the stores keep lists this way, indented).
std::expected<std::string, WriteError> to_json_list(std::span<const google::protobuf::Message* const> list,
                                                    Style style = Style::Indented);
template <class Range>
std::expected<std::string, WriteError> to_json_list_of(const Range& list, Style style = Style::Indented) {
  std::vector<const google::protobuf::Message*> ptrs;
  for (const auto& m : list) ptrs.push_back(&m);
  return to_json_list(ptrs, style);
}

/// Reads a JSON array of messages of type T.
template <class T>
std::expected<std::vector<T>, Error> from_json_list(std::string_view text) {
  std::vector<T> out;
  Reader r(text);
  if (!r.begin_array()) return std::unexpected(r.error());
  bool more;
  while (r.next_element(more) && more) {
    out.emplace_back();
    if (!read_message(r, out.back())) break;
  }
  if (!r.ok() || !r.finish()) return std::unexpected(r.error());
  return out;
}

/// "struct " and the full name: the text reader errors use for an expected message.
std::string expected_text(const google::protobuf::Descriptor& d);
/// "expected one of: " and the quoted value names in square brackets.
std::string expected_text(const google::protobuf::EnumDescriptor& d);
/// Name of an enumeration number, or nothing when the number names no value.
std::string_view enum_name(const google::protobuf::EnumDescriptor& d, int number);
/// Number of an enumeration value name (exact match), or nothing.
std::optional<int> enum_number(const google::protobuf::EnumDescriptor& d, std::string_view name);

}  // namespace orvik_proto::json
