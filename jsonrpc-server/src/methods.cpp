// The method table.
#include "jsonrpc_server/rpc.hpp"

#include "proto/json.hpp"

namespace jsonrpc_server::rpc {

// The text is written as a JSON string, quoted and escaped, because data carries JSON text, not
// plain text.
ErrorObject ErrorObject::invalid_params(std::string_view text) {
  std::string data;
  orvik_proto::json::Writer::append_string(data, text);
  return {kInvalidParams, "Invalid params", std::move(data)};
}

ErrorObject ErrorObject::server_error(std::string message) { return {kServerError, std::move(message), std::nullopt}; }

ErrorObject ErrorObject::internal_error() { return {kInternalError, "Internal error", std::nullopt}; }

bool Methods::register_method(std::string name, MethodFn fn) {
  if (entries_.contains(name)) return false;
  Entry e;
  e.kind = Entry::Kind::Method;
  e.method = std::move(fn);
  // Copied, not moved: the emplace below still needs the name.
  order_.push_back(name);
  entries_.emplace(std::move(name), std::move(e));
  return true;
}

bool Methods::register_subscription(std::string sub_name, std::string unsub_name, SubscribeFn fn) {
  // Both names are checked before anything is stored, so a refusal leaves the table unchanged.
  // Equal names would pass both lookups, yet the second emplace would then insert nothing.
  if (sub_name == unsub_name || entries_.contains(sub_name) || entries_.contains(unsub_name)) return false;
  Entry sub;
  sub.kind = Entry::Kind::Subscribe;
  sub.subscribe = std::move(fn);
  sub.subscription = sub_name;
  Entry unsub;
  unsub.kind = Entry::Kind::Unsubscribe;
  // Holds the subscribe name, tying this entry to its subscription.
  unsub.subscription = sub_name;
  order_.push_back(sub_name);
  order_.push_back(unsub_name);
  entries_.emplace(std::move(sub_name), std::move(sub));
  entries_.emplace(std::move(unsub_name), std::move(unsub));
  return true;
}

std::expected<void, std::string> Methods::merge(Methods&& other) {
  // Checking every name before moving any keeps both tables intact on a clash.
  for (const auto& name : other.order_)
    if (entries_.contains(name)) return std::unexpected("Method: " + name + " was already registered");
  for (auto& name : other.order_) {
    // Extract first, since the next line empties name.
    auto node = other.entries_.extract(name);
    order_.push_back(std::move(name));
    entries_.insert(std::move(node));
  }
  other.order_.clear();
  other.entries_.clear();
  return {};
}

std::vector<std::string> Methods::names() const { return order_; }

// Null for an unknown name. The pointer refers into the table and survives later registrations,
// but not the table's destruction.
const Entry* Methods::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace jsonrpc_server::rpc
