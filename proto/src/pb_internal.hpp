#pragma once
// The decoder's reflection path, which normally serves only inputs that libprotobuf's own limits
// refuse; exposed so that tests can hold both paths to the same results.
#include <expected>
#include <string_view>

#include "proto/pb.hpp"

namespace orvik_proto::pb::internal {

std::expected<void, DecodeError> decode_with_reflection(std::string_view bytes, google::protobuf::Message& out);

}  // namespace orvik_proto::pb::internal
