#pragma once
// Small pieces shared by the areas' dispatch sources: the awaitable reply of a typed method, the default request,
// and the replies of robot operations.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsonrpc_server/common.hpp"
#include "jsonrpc_server/rpc.hpp"
#include "orvik/db.pb.h"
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

/// {} or the mapped core error of an operation, once it has finished.
inline Reply<google::protobuf::Empty> empty_reply(boost::asio::awaitable<velmar::Result<void>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(common::map_err(std::move(r.error())));
  co_return google::protobuf::Empty{};
}

/// The names of a finished listing, or its mapped core error.
inline std::expected<orvik::db::LoadListResponse, rpc::ErrorObject> names_reply(
    velmar::Result<std::vector<std::string>> r) {
  if (!r) return std::unexpected(common::map_err(std::move(r.error())));
  orvik::db::LoadListResponse out;
  for (auto& n : *r) out.add_names(std::move(n));
  return out;
}

/// The value or the mapped core error of a finished operation.
template <class T>
std::expected<T, rpc::ErrorObject> value_of(velmar::Result<T> r) {
  if (!r) return std::unexpected(common::map_err(std::move(r.error())));
  return std::move(*r);
}

}  // namespace jsonrpc_server::area
