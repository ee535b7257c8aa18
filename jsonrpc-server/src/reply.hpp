#pragma once
// Small pieces shared by the areas' dispatch sources: the awaitable reply of a typed method, the default request,
// and the replies of robot operations.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <utility>

#include "jsonrpc_server/common.hpp"
#include "jsonrpc_server/rpc.hpp"
#include "rc/error.hpp"

namespace jsonrpc_server::area {

template <class T>
using Reply = boost::asio::awaitable<std::expected<T, rpc::ErrorObject>>;

/// The request of the call: the one given, or the default message.
template <class Req>
Req or_default(std::optional<Req> req) {
  return req ? std::move(*req) : Req{};
}

/// {} or the mapped core error of a finished operation.
inline std::expected<google::protobuf::Empty, rpc::ErrorObject> empty_of(velmar::Result<void> r) {
  if (!r) return std::unexpected(common::map_err(std::move(r.error())));
  return google::protobuf::Empty{};
}

/// The value or the mapped core error of a finished operation.
template <class T>
std::expected<T, rpc::ErrorObject> value_of(velmar::Result<T> r) {
  if (!r) return std::unexpected(common::map_err(std::move(r.error())));
  return std::move(*r);
}

}  // namespace jsonrpc_server::area
