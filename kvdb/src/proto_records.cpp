/*
 * Turns protobuf messages into stored bytes and back. A write is encoded, decoded again into a
 * scratch message as a check, and handed to the store after that check passes; a read that fails
 * to decode becomes a logged warning and a false result.
 */
#include <google/protobuf/message.h>

#include <fmt/format.h>

#include "kvdb/proto.hpp"
#include "proto/pb.hpp"
#include "util/log.hpp"

namespace orvik_kvdb {

namespace {
constexpr std::string_view kProtoTarget = "orvik_kvdb::proto";
}  // namespace

Bytes encode_proto(const google::protobuf::Message& m) {
  std::string out;
  out.reserve(orvik_proto::pb::encoded_size(m));
  orvik_proto::pb::encode_to(m, out);
  return Bytes::copy_of(out);
}

std::expected<void, std::string> decode_proto_into(std::string_view bytes, google::protobuf::Message& out) {
  if (auto r = orvik_proto::pb::decode(bytes, out); !r) return std::unexpected(r.error().display());
  return {};
}

namespace detail {
bool decode_record(std::string_view key, const Bytes& value, google::protobuf::Message& out) {
  auto r = decode_proto_into(value.view(), out);
  if (!r) util::log::warn(kProtoTarget, "record {:?} does not decode: {}", key, r.error());
  return r.has_value();
}
}  // namespace detail

Written set_proto(Kvdb& db, std::string key, const google::protobuf::Message& m) {
  Bytes bytes = encode_proto(m);
  // A record must read back: refuse what the decoder would not take (e.g. a string that is not UTF-8).
  std::unique_ptr<google::protobuf::Message> check(m.New());
  // New gives an empty message of m's own concrete type, so the check works through the base
  // class. It runs before the store is touched: a refused message leaves the record under this key
  // as it was.
  if (auto r = decode_proto_into(bytes.view(), *check); !r) {
    return std::unexpected(
        RecordError{fmt::format("{} would not read back: {}", m.GetTypeName(), r.error()), std::nullopt, std::move(key)});
  }
  const Changed c = db.set(key, std::move(bytes));
  return written(db, c, key);
}

}  // namespace orvik_kvdb
