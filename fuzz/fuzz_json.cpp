// JSON reader and mapping on arbitrary text: never crashes, never reads out of bounds; what is
// read is written again and reads back to the same text. The first byte picks the API message
// type the rest is read as; the rest is also read as a plain JSON value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/debug.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"
#include "fuzz_checks.hpp"
#include "fuzz_types.hpp"

namespace {

namespace json = orvik_proto::json;
namespace pb = google::protobuf;

using fuzz::check;
using fuzz::same_as_reflection;

void read_as(const pb::Descriptor* type, std::string_view text) {
  const auto m = fuzz::make(type);
  auto r = json::read(text, *m);
  if (!r) {
    (void)r.error().display();
    return;
  }
  // Everything a reader accepts can be written (enumerations are read only when defined), and
  // the written text reads back to the same message (unless a non-finite double was written as
  // null, which reads back as absent or not at all).
  auto out = json::to_json(*m);
  check(out.has_value());
  auto pretty = json::to_json(*m, json::Style::Indented);
  check(pretty.has_value());
  if (out->find("null") == std::string::npos) {
    const auto again = fuzz::make(type);
    check(json::read(*out, *again).has_value());
    check(json::to_json(*again).value_or("") == *out);
    const auto from_pretty = fuzz::make(type);
    check(json::read(*pretty, *from_pretty).has_value());
    check(json::to_json(*from_pretty).value_or("") == *out);
  }
  // The protobuf form of what was read decodes to the same bytes again.
  const std::string bytes = orvik_proto::pb::encode(*m);
  const auto back = fuzz::make(type);
  check(orvik_proto::pb::decode(bytes, *back).has_value());
  check(orvik_proto::pb::encode(*back) == bytes);
  (void)orvik_proto::debug::to_string(*m);
  same_as_reflection(*m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds([](const pb::Message& m) { return json::to_json(m).value_or(std::string()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [type, text] = fuzz::pick(data, size);
  if (!type) return 0;
  if (auto v = json::parse(text)) {
    const std::string once = json::to_string(*v);
    auto again = json::parse(once);
    check(again.has_value());
    check(json::to_string(*again) == once);
    (void)json::to_string(*v, json::Style::Indented);
  } else {
    (void)v.error().display();
  }
  read_as(type, text);
  return 0;
}
