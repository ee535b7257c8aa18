// Robot selection, error mapping and the parameter convention shared by every area.
#include "jsonrpc_server/common.hpp"

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "proto/json.hpp"
#include "proto/json_mapping.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/velmar.hpp"
#include "util/panic.hpp"

namespace jsonrpc_server::common {

namespace json = orvik_proto::json;

// Gives the area handlers their robot and runtime, and turns raw parameter text into protobuf
// messages and messages back into JSON. The simulation flag picks one of two process-wide robots,
// and a missing one panics. Parameters pass through decode_params_into, which chooses a reader by
// the first character; a malformed text becomes an invalid-params error object. Results leave
// through render_result for calls and send_msg for subscriptions.
velmar::Velmar& Cfg::rc() const {
  velmar::Velmar* rc = simu ? velmar::RC_SIMU.get() : velmar::RC_REAL.get();
  if (rc == nullptr) util::panic(simu ? "the simulated robot is not set" : "the real robot is not set");
  return *rc;
}

boost::asio::io_context& Cfg::runtime() const {
  if (io == nullptr) util::panic("the JSON-RPC table has no runtime");
  return *io;
}

// Copies of a Cfg share one feed, so a step added through an area's copy reaches build_table. It
// must be added while the table is being built: start_feed then moves the list out, and a later
// step would never run.
void Cfg::on_status(std::function<void(const controller::status::Status&)> step) const {
  if (!feed) util::panic("a status feed outside build_table");
  feed->steps.push_back(std::move(step));
}

velmar::cmd::Robot Cfg::rc_cmd() const { return velmar::cmd::Robot{rc(), 0}; }

rpc::ErrorObject map_err(velmar::error::error::Error e) { return rpc::ErrorObject::server_error(e.display()); }

namespace {

// A text in the debug form of a string: double quotes, \" \\ \t \r \n \0 escaped, other control characters as
// \u{hex}.
std::string quoted_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

rpc::ErrorObject reader_error(const json::Reader& r) { return rpc::ErrorObject::invalid_params(r.error().display()); }

// True means `out` was filled from "args"; {"x":1} and {"args":null} both give false, as other
// keys are skipped.
std::expected<bool, rpc::ErrorObject> decode_object(std::string_view text, google::protobuf::Message& out) {
  json::Reader r(text);
  bool seen = false;
  bool present = false;
  if (!r.begin_object()) return std::unexpected(reader_error(r));
  bool more = false;
  std::string_view key;
  while (r.next_key(more, key) && more) {
    if (key == "args") {
      // Set before the value is read, so a null "args" followed by a second one is a duplicate
      // too.
      if (seen) {
        r.fail_at_key("duplicate field `args`");
        break;
      }
      seen = true;
      if (!r.colon()) break;
      if (r.try_null()) continue;
      if (!r.ok()) break;
      if (!json::read_message(r, out)) break;
      present = true;
    } else {
      if (!r.colon() || !r.skip_value()) break;
    }
  }
  // Reached after a break as well as at the object's end. An error behind a well-read "args" still
  // fails the call, so `out` is cleared of what was already decoded.
  if (!r.ok() || !r.finish()) {
    out.Clear();
    return std::unexpected(reader_error(r));
  }
  return present;
}

std::expected<bool, rpc::ErrorObject> decode_first_element(std::string_view text, google::protobuf::Message& out) {
  // The list's first element, read from the text after "["; what follows it is never read.
  std::string_view rest = text.substr(1);
  if (rest.find_first_not_of(" \t\n\r") == std::string_view::npos) return false;
  json::Reader r(rest);
  if (r.try_null()) return false;
  if (r.ok() && json::read_message(r, out)) return true;
  out.Clear();
  return std::unexpected(reader_error(r));
}

}  // namespace

namespace detail {

std::expected<bool, rpc::ErrorObject> decode_params_into(std::optional<std::string_view> params,
                                                         google::protobuf::Message& out) {
  // The empty check must come first, since front() needs a character.
  if (!params || params->empty()) return false;
  const std::string_view text = *params;
  if (text.front() == '{') return decode_object(text, out);
  if (text == "[]") return false;
  if (text.front() == '[') return decode_first_element(text, out);
  // The whole text is quoted in the error: params 5 ends in: but found "5".
  return std::unexpected(rpc::ErrorObject::invalid_params(
      "Invalid params. Expected one of '[', ']' or ',' but found " + quoted_debug(text)));
}

rpc::MethodResult render_result(const google::protobuf::Message& m) {
  auto text = json::to_json(m);
  // The caller gets only the generic internal error, while send_msg hands the serializer's text to
  // its pump.
  if (!text) return std::unexpected(rpc::ErrorObject::internal_error());
  return std::move(*text);
}

}  // namespace detail

// "sub_x" gives "unsub_x", and so does plain "x".
std::string unsubscribe_name(std::string_view sub_name) {
  if (sub_name.starts_with("sub_")) sub_name.remove_prefix(4);
  return "unsub_" + std::string(sub_name);
}

// Both references must outlive the awaitable, whose body starts only when awaited.
boost::asio::awaitable<std::expected<void, std::string>> send_msg(rpc::SubscriptionSink& sink,
                                                                  const google::protobuf::Message& item) {
  auto text = json::to_json(item);
  if (!text) co_return std::unexpected(text.error().text);
  co_return co_await sink.send(std::move(*text));
}

}  // namespace jsonrpc_server::common
