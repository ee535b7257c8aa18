#pragma once
// The API packages live in the namespace `orvik` that protoc generates from proto/defs/orvik/*.proto;
// the rest of the system names them through `orvik_proto::orvik::<area>::<Type>`.
namespace orvik {}

namespace orvik_proto {
namespace orvik = ::orvik;
}  // namespace orvik_proto
