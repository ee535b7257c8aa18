#pragma once
// The protobuf form of stored records, driven by descriptors.
// Encoding: fields in ascending number; a plain field only when it differs from its default
// (a double when != 0.0, so -0.0 is left out and NaN written); optional scalars and sub-messages
// whenever present (an all-default sub-message as key and length 0); repeated numbers, booleans and
// enumerations packed; int32 and enumerations sign-extended. The output is allocated once at its
// exact size.
// Decoding: the published wire format with the system's error texts and paths, undeclared fields
// skipped, a nesting budget of 100, every enumeration number kept as read.
//
// Thread: any thread. Errors: decoding stops at the first error and clears the message.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace orvik_proto::pb {

inline constexpr int kNestingLimit = 100;

/// Why bytes did not decode: a description and the path of (message, field) pairs that led to
/// the failing value, innermost first.
struct DecodeError {
  struct Step {
    std::string message;  // bare message name: "JointMove"
    std::string field;    // declared field name: "pose"
    bool operator==(const Step&) const = default;
  };
  std::string description;
  std::vector<Step> path;

  /// "failed to decode Protobuf message: JointMove.pose: MovePvatRequest.joints: <description>"
  std::string display() const;
  bool operator==(const DecodeError&) const = default;
};

/// Exact encoded length.
std::size_t encoded_size(const google::protobuf::Message& m);
/// Appends the encoding to `out`.
void encode_to(const google::protobuf::Message& m, std::string& out);
/// The encoding as a new string of exactly its length (empty for an all-default record).
std::string encode(const google::protobuf::Message& m);

/// Decodes `bytes` into `out` (cleared first; cleared again on failure).
std::expected<void, DecodeError> decode(std::string_view bytes, google::protobuf::Message& out);

template <class T>
std::expected<T, DecodeError> decode_as(std::string_view bytes) {
  T m;
  if (auto r = decode(bytes, m); !r) return std::unexpected(std::move(r.error()));
  return m;
}

}  // namespace orvik_proto::pb
