// The claw area: the electric claw at the flange initialised, driven and waited for through claw commands; its
// values read from the latest snapshot.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/claw.pb.h"
#include "rc/cmd/peripherals.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::empty_of;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using namespace orvik::claw;

/// The register a request names: a listed address, any other number AMPLITUDE.
Address address_of(int a) { return Address_IsValid(a) ? static_cast<Address>(a) : AMPLITUDE; }

}  // namespace

// The handlers capture cfg by value because the returned table, and the handlers in it, outlive
// this call. A robot handle is taken from cfg for each request, so none is kept between calls.
rpc::Methods claw_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<InitClawRequest, Empty>(m, "init_claw", [cfg](std::optional<InitClawRequest> r) -> Reply<Empty> {
    // An omitted request counts as not forced; r is tested first because reading through an empty
    // optional is undefined.
    const bool force = r && r->force();
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.init_claw(force));
  });
  common::add_method<SetClawRequest, Empty>(m, "set_claw", [cfg](std::optional<SetClawRequest> r) -> Reply<Empty> {
    const SetClawRequest req = or_default(std::move(r));
    // Field presence is carried over as an optional, so a field the client left out reaches
    // set_claw as no value and not as 0: a request with only force 20 becomes set_claw(20,
    // nullopt).
    std::optional<double> force;
    std::optional<double> amplitude;
    if (req.has_force()) force = req.force();
    if (req.has_amplitude()) amplitude = req.amplitude();
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_claw(force, amplitude));
  });
  common::add_method<Empty, Claw>(m, "get_claw", [cfg](std::optional<Empty>) -> Reply<Claw> {
    const Robot robot = cfg.rc_cmd();
    Claw out;
    out.set_force(robot.get_claw_aio(FORCE));
    out.set_amplitude(robot.get_claw_aio(AMPLITUDE));
    out.set_weight(0.0);  // not measured
    // There may be no status snapshot; hold_on is then left unset and the reply still succeeds.
    if (const auto s = robot.get_status()) out.set_hold_on(s->claw_settled);
    co_return out;
  });
  common::add_method<SetClawAoRequest, Empty>(m, "set_claw_ao", [cfg](std::optional<SetClawAoRequest> r) -> Reply<Empty> {
    const SetClawAoRequest req = or_default(std::move(r));
    const Robot robot = cfg.rc_cmd();
    // An unlisted address isn't refused here: address_of makes it AMPLITUDE, and the value is
    // written to that register.
    co_return empty_of(co_await robot.set_claw_aio(address_of(req.address()), req.value()));
  });
  common::add_method<GetClawAiRequest, GetClawAiResponse>(
      m, "get_claw_ai", [cfg](std::optional<GetClawAiRequest> r) -> Reply<GetClawAiResponse> {
        GetClawAiResponse out;
        out.set_value(cfg.rc_cmd().get_claw_aio(address_of(or_default(std::move(r)).address())));
        co_return out;
      });
  common::add_method<WaitClawAiRequest, Empty>(
      m, "wait_claw_ai", [cfg](std::optional<WaitClawAiRequest> r) -> Reply<Empty> {
        const WaitClawAiRequest req = or_default(std::move(r));
        const Robot robot = cfg.rc_cmd();
        // Only the address is mapped; relation and value go on as received. The handler stays
        // suspended until the wait ends, with robot and req held in its coroutine frame for that
        // time.
        co_return empty_of(co_await velmar::cmd::wait_claw_aio(robot, address_of(req.address()), req.relation(), req.value()));
      });
  return m;
}

}  // namespace jsonrpc_server
