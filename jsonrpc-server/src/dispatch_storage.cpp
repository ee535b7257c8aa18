// The storage area: the client's own text items in the default database of the user data store, under
// "data_" and the item's key, each value stored as a JSON string. Both robot sides share them.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "jsonrpc_server/areas.hpp"
#include "orvik/storage.pb.h"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "util/log.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::storage::GetItemsRequest;
using orvik::storage::Item;
using orvik::storage::ItemIndex;
using orvik::storage::Items;

constexpr std::string_view kTarget = "velmar::cmd::storage";

}  // namespace

rpc::Methods storage_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<Item, Empty>(m, "set_item", [cfg](std::optional<Item> req) -> Reply<Empty> {
    const Item item = or_default(std::move(req));
    std::string args = "(";
    velmar::error::append_quoted(args, item.key());
    args += ", ";
    velmar::error::append_quoted(args, item.value());
    util::log::info(kTarget, "set_item({}))", args);
    auto db = cfg.rc().kvdb("");
    if (!db) co_return std::unexpected(common::map_err(std::move(db.error())));
    // The store applies the value in memory at once and writes it behind; its file errors are its own.
    (void)(*db)->save_item(item.key(), item.value());
    co_return Empty{};
  });
  common::add_method<ItemIndex, Item>(m, "get_item", [cfg](std::optional<ItemIndex> req) -> Reply<Item> {
    const ItemIndex index = or_default(std::move(req));
    auto db = cfg.rc().kvdb("");
    if (!db) co_return std::unexpected(common::map_err(std::move(db.error())));
    Item out;
    out.set_key(index.key());
    if (auto value = (*db)->load_item(index.key())) out.set_value(std::move(*value));
    co_return out;
  });
  common::add_method<GetItemsRequest, Items>(m, "get_items", [cfg](std::optional<GetItemsRequest> req) -> Reply<Items> {
    const GetItemsRequest request = or_default(std::move(req));
    auto db = cfg.rc().kvdb("");
    if (!db) co_return std::unexpected(common::map_err(std::move(db.error())));
    Items out;
    for (auto& [key, value] : (*db)->load_items(request.prefix())) {
      Item* item = out.add_items();
      item->set_key(key);  // without "data_"
      item->set_value(std::move(value));
    }
    co_return out;
  });
  return m;
}

}  // namespace jsonrpc_server
