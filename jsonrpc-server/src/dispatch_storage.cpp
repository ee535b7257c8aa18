// The storage area: the client's own text items (the robot handle's set_item, get_item, get_items).
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "jsonrpc_server/areas.hpp"
#include "orvik/storage.pb.h"
#include "rc/cmd/robot.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::storage::GetItemsRequest;
using orvik::storage::Item;
using orvik::storage::ItemIndex;
using orvik::storage::Items;

}  // namespace

// Registers three handlers that each keep a copy of cfg and ask it for the robot handle when
// called. The optional request first passes through or_default, so the code after it works on a
// plain message. A robot call that fails ends the handler with the error mapped by
// common::map_err; otherwise the result goes into a protobuf reply. Only set_item waits on its
// robot call.
rpc::Methods storage_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<Item, Empty>(m, "set_item", [cfg](std::optional<Item> req) -> Reply<Empty> {
    const Item item = or_default(std::move(req));
    if (auto r = co_await cfg.rc_cmd().set_item(item.key(), item.value()); !r) {
      co_return std::unexpected(common::map_err(std::move(r.error())));
    }
    co_return Empty{};
  });
  common::add_method<ItemIndex, Item>(m, "get_item", [cfg](std::optional<ItemIndex> req) -> Reply<Item> {
    const ItemIndex index = or_default(std::move(req));
    auto value = cfg.rc_cmd().get_item(index.key());
    if (!value) co_return std::unexpected(common::map_err(std::move(value.error())));
    Item out;
    // The robot call yields the value alone, so the reply takes its key from the request.
    out.set_key(index.key());
    out.set_value(std::move(*value));
    co_return out;
  });
  common::add_method<GetItemsRequest, Items>(m, "get_items", [cfg](std::optional<GetItemsRequest> req) -> Reply<Items> {
    const GetItemsRequest request = or_default(std::move(req));
    auto items = cfg.rc_cmd().get_items(request.prefix());
    if (!items) co_return std::unexpected(common::map_err(std::move(items.error())));
    Items out;
    for (auto& [key, value] : *items) {
      // add_items() appends an element that out owns, so the entry is filled in place.
      Item* item = out.add_items();
      item->set_key(key);
      item->set_value(std::move(value));
    }
    co_return out;
  });
  return m;
}

}  // namespace jsonrpc_server
