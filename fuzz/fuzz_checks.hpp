#pragma once
// Checks shared by the codec fuzz targets.
#include <cstdlib>
#include <expected>
#include <string>

#include "json_wire.hpp"
#include "pb_internal.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The fast paths (JSON written from the generated encoding, records kept from the generated
// encoder) agree with the reflection walks byte for byte.
inline void same_as_reflection(const google::protobuf::Message& m) {
  const auto fast = orvik_proto::json::to_json(m);
  std::expected<std::string, orvik_proto::json::WriteError> slow;
  {
    orvik_proto::json::wire::ReflectionOnly only;
    slow = orvik_proto::json::to_json(m);
  }
  check(fast.has_value() == slow.has_value());
  if (fast) check(*fast == *slow);
  check(orvik_proto::pb::encode(m) == orvik_proto::pb::internal::encode_with_reflection(m));
}

}  // namespace fuzz
