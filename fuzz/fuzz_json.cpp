// JSON reader and mapping on arbitrary text: never crashes, never reads out of bounds; what is
// read is written again and reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "orvik/led.pb.h"
#include "orvik/message.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/system.pb.h"
#include "proto/debug.hpp"
#include "proto/json.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"
#include "proto/posture.hpp"
#include "fuzz_checks.hpp"
#include "pb_internal.hpp"

namespace {

namespace json = orvik_proto::json;

using fuzz::check;
using fuzz::same_as_reflection;

template <class T>
void read_as(std::string_view text) {
  T m;
  auto r = json::read(text, m);
  if (!r) {
    (void)r.error().display();
    return;
  }
  // Everything a reader accepts can be written (enumerations are read only when defined).
  auto out = json::to_json(m);
  check(out.has_value());
  auto pretty = json::to_json(m, json::Style::Indented);
  check(pretty.has_value());
  // The protobuf form of what was read decodes to the same bytes again.
  const std::string bytes = orvik_proto::pb::encode(m);
  T back;
  check(orvik_proto::pb::decode(bytes, back).has_value());
  check(orvik_proto::pb::encode(back) == bytes);
  (void)orvik_proto::debug::to_string(m);
  same_as_reflection(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(text)) {
    const std::string once = json::to_string(*v);
    auto again = json::parse(once);
    check(again.has_value());
    check(json::to_string(*again) == once);
    (void)json::to_string(*v, json::Style::Indented);
  } else {
    (void)v.error().display();
  }
  read_as<orvik::posture::Pose>(text);
  read_as<orvik::motion::Trajectory>(text);
  read_as<orvik::led::LedStyles>(text);
  read_as<orvik::message::Messages>(text);
  read_as<orvik::system::SoftwareInfo>(text);
  read_as<orvik::system::CpuInfo>(text);
  return 0;
}
