// Protobuf decoder on arbitrary bytes: never crashes, never reads out of bounds, never recurses
// past its budget; what decodes encodes to bytes that decode to the same record. The first byte
// picks the API message type the rest is decoded as.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/debug.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"
#include "fuzz_checks.hpp"
#include "fuzz_types.hpp"
#include "pb_internal.hpp"

namespace {

namespace json = orvik_proto::json;
namespace pb = google::protobuf;

using fuzz::check;
using fuzz::same_as_reflection;

void decode_as(const pb::Descriptor* type, std::string_view bytes) {
  const auto m = fuzz::make(type);
  auto r = orvik_proto::pb::decode(bytes, *m);
  // The lean checking pass and the full rules agree: same record or same error.
  const auto slow = fuzz::make(type);
  const auto rs = orvik_proto::pb::internal::decode_with_reflection(bytes, *slow);
  check(r.has_value() == rs.has_value());
  if (!r) {
    check(r.error() == rs.error());
    (void)r.error().display();
    return;
  }
  const std::string once = orvik_proto::pb::encode(*m);
  check(orvik_proto::pb::encode(*slow) == once);
  check(once.size() == orvik_proto::pb::encoded_size(*m));
  const auto back = fuzz::make(type);
  check(orvik_proto::pb::decode(once, *back).has_value());
  check(orvik_proto::pb::encode(*back) == once);
  // What can be written as JSON (an unnamed enumeration number is refused) reads back to the
  // same record, non-finite doubles (written as null) aside.
  if (auto text = json::to_json(*m); text && text->find("null") == std::string::npos) {
    const auto read = fuzz::make(type);
    check(json::read(*text, *read).has_value());
    check(json::to_json(*read).value_or("") == *text);
  }
  (void)orvik_proto::debug::to_string(*m);
  same_as_reflection(*m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds([](const pb::Message& m) { return orvik_proto::pb::encode(m); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [type, bytes] = fuzz::pick(data, size);
  if (type) decode_as(type, bytes);
  return 0;
}
