// The signal area: the 256 process-wide numbered signals, shared by both robot sides and every front end. Keys
// are taken modulo 256.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "jsonrpc_server/areas.hpp"
#include "orvik/cmp.pb.h"
#include "orvik/signal.pb.h"
#include "reply.hpp"
#include "task/commands.hpp"

namespace jsonrpc_server {

namespace {

using area::empty_of;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using namespace orvik::signal;
namespace sig = velmar::cmd::signal;

// Keeps the low 8 bits, so no key is refused: 255 stays 255, 256 becomes 0 and 300 becomes 44.
std::uint8_t key_of(std::uint32_t key) { return static_cast<std::uint8_t>(key & 0xFF); }

/// NEQ to GTE as given; every other number waits for equality.
int relation_of(int r) { return r >= orvik::cmp::NEQ && r <= orvik::cmp::GTE ? r : orvik::cmp::EQ; }

}  // namespace

// Setting, getting and adding finish within the call; only wait_signal suspends. Every key passes
// through key_of first, so keys 4 and 260 name the same signal in all of the methods.
rpc::Methods signal_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<SetSignalRequest, Empty>(m, "set_signal", [cfg](std::optional<SetSignalRequest> r) -> Reply<Empty> {
    const SetSignalRequest req = or_default(std::move(r));
    // There is no co_await: the value is set by the time the reply is built.
    co_return empty_of(sig::set_signal(cfg.rc_cmd(), key_of(req.key()), req.value()));
  });
  common::add_method<SetSignalsRequest, Empty>(
      m, "set_signals", [cfg](std::optional<SetSignalsRequest> r) -> Reply<Empty> {
        const SetSignalsRequest req = or_default(std::move(r));
        // The values are copied into a vector in request order. Only the starting key is reduced
        // to 8 bits, so a run sent with key 260 starts at signal 4.
        const std::vector<std::int32_t> values(req.values().begin(), req.values().end());
        co_return empty_of(sig::set_signals(cfg.rc_cmd(), key_of(req.key()), values));
      });
  common::add_method<GetSignalRequest, GetSignalResponse>(
      m, "get_signal", [cfg](std::optional<GetSignalRequest> r) -> Reply<GetSignalResponse> {
        // The request is needed only for its key, which is read before the temporary ends.
        auto v = sig::get_signal(cfg.rc_cmd(), key_of(or_default(std::move(r)).key()));
        if (!v) co_return std::unexpected(common::map_err(std::move(v.error())));
        GetSignalResponse out;
        out.set_value(*v);
        co_return out;
      });
  common::add_method<GetSignalsRequest, GetSignalsResponse>(
      m, "get_signals", [cfg](std::optional<GetSignalsRequest> r) -> Reply<GetSignalsResponse> {
        const GetSignalsRequest req = or_default(std::move(r));
        // The run is checked in full width: a huge len is refused, never wrapped.
        auto v = sig::get_signals(cfg.rc_cmd(), key_of(req.key()), static_cast<std::size_t>(req.len()));
        if (!v) co_return std::unexpected(common::map_err(std::move(v.error())));
        GetSignalsResponse out;
        // Appends the whole run at once, so values(0) belongs to the starting key and values(1) to
        // the next one.
        out.mutable_values()->Add(v->begin(), v->end());
        co_return out;
      });
  common::add_method<WaitSignalRequest, Empty>(
      m, "wait_signal", [cfg](std::optional<WaitSignalRequest> r) -> Reply<Empty> {
        const WaitSignalRequest req = or_default(std::move(r));
        // The wait can suspend for a long time, so the robot is held in the coroutine frame until
        // it ends.
        const Robot robot = cfg.rc_cmd();
        // An unknown relation number is not an error here, as relation_of turns it into a wait for
        // equality.
        co_return empty_of(co_await sig::wait_signal(robot, key_of(req.key()), relation_of(req.relation()), req.value()));
      });
  // Reuses the request of set_signal, but its value is the amount to add, not the new content. The
  // reply carries the number that the addition returns, so the client needs no separate
  // get_signal, between which and the addition another writer could step in.
  common::add_method<SetSignalRequest, GetSignalResponse>(
      m, "add_signal", [cfg](std::optional<SetSignalRequest> r) -> Reply<GetSignalResponse> {
        const SetSignalRequest req = or_default(std::move(r));
        // One atomic step of the signal table: concurrent additions never lose one another.
        auto v = sig::add_signal(cfg.rc_cmd(), key_of(req.key()), req.value());
        if (!v) co_return std::unexpected(common::map_err(std::move(v.error())));
        GetSignalResponse out;
        out.set_value(*v);
        co_return out;
      });
  return m;
}

}  // namespace jsonrpc_server
