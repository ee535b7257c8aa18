// Protobuf decoder on arbitrary bytes: never crashes, never reads out of bounds, never recurses
// past its budget; what decodes encodes to bytes that decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvik/db.pb.h"
#include "orvik/led.pb.h"
#include "orvik/message.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/task.pb.h"
#include "proto/debug.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"
#include "proto/posture.hpp"
#include "fuzz_checks.hpp"
#include "pb_internal.hpp"

namespace {

using fuzz::check;
using fuzz::same_as_reflection;

template <class T>
void decode_as(std::string_view bytes) {
  T m;
  auto r = orvik_proto::pb::decode(bytes, m);
  // The lean checking pass and the full rules agree: same record or same error.
  T slow;
  const auto rs = orvik_proto::pb::internal::decode_with_reflection(bytes, slow);
  check(r.has_value() == rs.has_value());
  if (!r) {
    check(r.error() == rs.error());
    (void)r.error().display();
    return;
  }
  check(orvik_proto::pb::encode(slow) == orvik_proto::pb::encode(m));
  const std::string once = orvik_proto::pb::encode(m);
  check(once.size() == orvik_proto::pb::encoded_size(m));
  T back;
  check(orvik_proto::pb::decode(once, back).has_value());
  check(orvik_proto::pb::encode(back) == once);
  (void)orvik_proto::json::to_json(m);  // may refuse an unnamed enumeration number
  (void)orvik_proto::debug::to_string(m);
  same_as_reflection(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decode_as<orvik::posture::Pose>(bytes);
  decode_as<orvik::posture::CartesianFrame>(bytes);
  decode_as<orvik::motion::Trajectory>(bytes);
  decode_as<orvik::db::Dirs>(bytes);
  decode_as<orvik::led::LedStyles>(bytes);
  decode_as<orvik::message::Messages>(bytes);
  decode_as<orvik::task::Task>(bytes);
  return 0;
}
