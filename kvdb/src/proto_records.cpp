#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include "kvdb/proto.hpp"
#include "util/log.hpp"

namespace orvik_kvdb {

namespace {
constexpr std::string_view kTarget = "orvik_kvdb::proto";
}  // namespace

Bytes encode_proto(const google::protobuf::Message& m) {
  const std::size_t len = m.ByteSizeLong();
  auto [bytes, out] = Bytes::allocate(len);
  if (len > 0) m.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data()));
  return std::move(bytes);
}

std::expected<void, std::string> decode_proto_into(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(100);
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    out.Clear();
    return std::unexpected(std::string("invalid protobuf encoding of ") + out.GetTypeName());
  }
  out.DiscardUnknownFields();  // fields of a newer schema are skipped, not carried into the next save
  return {};
}

namespace detail {
bool decode_record(std::string_view key, const Bytes& value, google::protobuf::Message& out) {
  auto r = decode_proto_into(value.view(), out);
  if (!r) util::log::warn(kTarget, "record {:?} does not decode: {}", key, r.error());
  return r.has_value();
}
}  // namespace detail

std::expected<void, RecordError> set_proto(Kvdb& db, std::string key, const google::protobuf::Message& m) {
  Bytes bytes = encode_proto(m);
  // A record must read back: refuse what the decoder would not take (e.g. a string that is not UTF-8).
  std::unique_ptr<google::protobuf::Message> check(m.New());
  if (auto r = decode_proto_into(bytes.view(), *check); !r) {
    return std::unexpected(RecordError{fmt::format("{} would not read back: {}", m.GetTypeName(), r.error())});
  }
  db.set(std::move(key), std::move(bytes));
  return {};
}

}  // namespace orvik_kvdb
