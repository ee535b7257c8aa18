/*
 * Builds JSON-RPC 2.0 replies as text: both public functions let open_reply start the object with
 * version and id, add a result or an error member, close the object and return the string the
 * Writer filled.
 */
#include "proto/json_rpc.hpp"

namespace orvik_proto::json {

namespace {

void open_reply(Writer& w, const RpcId& id) {
  w.begin_object();
  w.quoted_key("\"jsonrpc\"");
  w.raw("\"2.0\"");
  w.quoted_key("\"id\"");
  switch (id.kind) {
    case RpcId::Kind::Null: w.null(); break;
    case RpcId::Kind::Number: w.number(id.number); break;
    case RpcId::Kind::String: w.string(id.string); break;
  }
}

}  // namespace

std::string rpc_result_raw(const RpcId& id, std::string_view result_json) {
  std::string out;
  Writer w(out);
  open_reply(w, id);
  w.quoted_key("\"result\"");
  // Inserted as it stands, so result_json must already be one complete JSON value; data_json in
  // rpc_error likewise.
  w.raw(result_json);
  w.end_object();
  return out;
}

std::string rpc_error(const RpcId& id, std::int32_t code, std::string_view message,
                      std::optional<std::string_view> data_json) {
  std::string out;
  Writer w(out);
  open_reply(w, id);
  w.quoted_key("\"error\"");
  w.begin_object();
  w.quoted_key("\"code\"");
  w.number(static_cast<std::int64_t>(code));
  w.quoted_key("\"message\"");
  w.string(message);
  if (data_json) {
    w.quoted_key("\"data\"");
    w.raw(*data_json);
  }
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace orvik_proto::json
