#pragma once
// The JSON-RPC 2.0 reply envelope: {"jsonrpc":"2.0","id":<id>,"result":<message>} or
// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<text>[,"data":<data>]}}, members
// always in this order, compact.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json_mapping.hpp"

namespace orvik_proto::json {

/// A request id as given: null, an unsigned integer or a string.
struct RpcId {
  enum class Kind : std::uint8_t { Null, Number, String };
  Kind kind = Kind::Null;
  std::uint64_t number = 0;
  std::string string;

  static RpcId null() { return {}; }
  static RpcId of(std::uint64_t n) { return {Kind::Number, n, {}}; }
  static RpcId of(std::string s) { return {Kind::String, 0, std::move(s)}; }
  bool operator==(const RpcId&) const = default;
};

/// A reply whose result is JSON text given as is.
std::string rpc_result_raw(const RpcId& id, std::string_view result_json);
/// An error reply; `data_json`, when given, is JSON text written as the member "data".
std::string rpc_error(const RpcId& id, std::int32_t code, std::string_view message,
                      std::optional<std::string_view> data_json = std::nullopt);

}  // namespace orvik_proto::json
