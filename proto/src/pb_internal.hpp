#pragma once
// The codecs' reflection paths: the decoder's normally serves only inputs that libprotobuf's own
// limits refuse, the encoder's only records that the generated encoder would write differently;
// exposed so that tests can hold both paths to the same results.
#include <expected>
#include <string>
#include <string_view>

#include "proto/pb.hpp"

namespace orvik_proto::pb::internal {

std::expected<void, DecodeError> decode_with_reflection(std::string_view bytes, google::protobuf::Message& out);

/// The encoder's reflection walk, which serves the records the generated encoder would write
/// differently (negative zeros, maps, undeclared fields kept from parsing).
std::string encode_with_reflection(const google::protobuf::Message& m);

}  // namespace orvik_proto::pb::internal
