// The IO area: digital and analog IO of the robot's devices read from the latest snapshot and written as IO
// commands, the control box's DIO directions, button tracking and the button event subscription.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "controller/event/event_async.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/io.pb.h"
#include "paced.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
using area::empty_of;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::io::IoDevice;
using namespace orvik::io;

/// The device a request names: the known devices themselves, every other number the control box.
IoDevice device_of(int d) {
  // The request carries a plain number that may match no enumerator, so the cast is made only for
  // the values listed here. ROBOT needs no case of its own because the default already yields it.
  switch (d) {
    case FLANGE:
    case EXTRA:
    case ROBOT_BTN:
    case SHOULDER:
    case FLANGE_BTN: return static_cast<IoDevice>(d);
    default: return ROBOT;
  }
}

// Narrows the 32-bit pin of a request to the 16 bits the handle's IO calls take. Robot::io_pin
// decides which pins are accepted; op is the name of the calling method and goes to it with the
// pin. Handlers that take a pin call this before they get a robot handle, so a refused pin never
// leads to a read or a command.
std::expected<std::uint16_t, rpc::ErrorObject> pin_of(std::string_view op, std::uint32_t pin) {
  auto p = velmar::cmd::Robot::io_pin(op, pin);
  if (!p) return std::unexpected(common::map_err(std::move(p.error())));
  return *p;
}

/// Sends every button event of the robot as one notification until a send fails, the broadcast closes or the
/// pump falls behind it.
asio::awaitable<void> button_pump(rpc::SubscriptionSink sink, controller::event::EventReceiver rx) {
  // One event is handled per round, and the next one isn't received until the send has finished. A
  // slow client therefore holds up rx, and when it falls too far behind, recv fails and the
  // subscription ends instead of skipping events silently.
  for (;;) {
    if (sink.is_closed()) co_return;
    auto e = co_await controller::event::recv(rx);
    if (!e) co_return;  // closed, lagged, or cancelled because the client has gone
    // The receiver delivers the robot's other events too; those are passed over. b points into the
    // event owned by e, so it is valid only within this round.
    const auto* b = std::get_if<controller::event::ev::Button>(e->get());
    if (b == nullptr) continue;
    ButtonsStatus out;
    // The device number is sent as the event carries it, without device_of, so a number that
    // device_of would turn into ROBOT stays visible to the client.
    out.mutable_button()->set_device(static_cast<IoDevice>(b->button.device));
    out.mutable_button()->set_pin(b->button.pin);
    out.mutable_status()->set_state(static_cast<ButtonState>(b->status.state));
    out.mutable_status()->set_time(b->status.time);
    if (!co_await common::send_msg(sink, out)) co_return;
  }
}

// Accepts the subscription and starts button_pump as a separate coroutine, then returns without
// waiting for it. From then on the pump ends by itself, or through paced::until_closed once the
// client has gone.
asio::awaitable<void> subscribe_buttons(common::Cfg cfg, rpc::PendingSubscription pending) {
  // Listening before the answer: no event after the acceptance is missed.
  controller::event::EventReceiver rx = cfg.rc().listen_event();
  auto sink = pending.accept();
  // When the acceptance gives no sink there is nobody to send to; returning drops rx and with it
  // the event subscription.
  if (!sink) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // The strand keeps the work of the spawned coroutine serialised even if several threads run the
  // executor.
  auto strand = asio::make_strand(executor);
  // This copy must be made before sink is moved into the pump: one handle is for sending, the
  // other for noticing that the client has closed.
  rpc::SubscriptionSink watched = *sink;
  // Calling the coroutine only creates it, with sink and rx moved into its frame. Its body doesn't
  // run until until_closed awaits it.
  auto body = button_pump(std::move(*sink), std::move(rx));
  asio::co_spawn(strand, paced::until_closed(std::move(watched), std::move(body)), asio::detached);
}

/// The single reads: F(robot, device, pin) gives the reply.
template <class Req, class Resp, class F>
void add_read(rpc::Methods& m, common::Cfg cfg, std::string name, F read) {
  // The same name registers the method and is handed to pin_of, so the two can't drift apart. name
  // and read are captured by value because the handler outlives this call.
  common::add_method<Req, Resp>(m, name, [cfg, name, read](std::optional<Req> r) -> Reply<Resp> {
    const Req req = or_default(std::move(r));
    const auto pin = pin_of(name, req.pin());
    if (!pin) co_return std::unexpected(pin.error());
    const velmar::cmd::Robot robot = cfg.rc_cmd();
    // device_of and pin_of have normalised the input by now, so read gets a known device and a
    // 16-bit pin and needs no checks of its own for them.
    co_return read(robot, device_of(req.device()), *pin);
  });
}

/// The range reads: F(robot, device, first, count) gives the reply or the handle's refusal.
template <class Req, class Resp, class F>
void add_range_read(rpc::Methods& m, common::Cfg cfg, std::string name, F read) {
  common::add_method<Req, Resp>(m, name, [cfg, name, read](std::optional<Req> r) -> Reply<Resp> {
    const Req req = or_default(std::move(r));
    const auto pin = pin_of(name, req.pin());
    if (!pin) co_return std::unexpected(pin.error());
    const velmar::cmd::Robot robot = cfg.rc_cmd();
    // Only the first pin is checked here. The count goes on unchanged, so a range that is too long
    // has to be refused by the handle, whose error read returns.
    co_return read(robot, device_of(req.device()), *pin, req.count());
  });
}

// Converts a list result into a reply with a repeated values field, or passes the error on. For
// example, {true, false, true} with the bit conversion gives the values 1, 0, 1. The order is
// kept, so the position in the reply is the offset from the first pin.
template <class Resp, class V, class Conv>
std::expected<Resp, rpc::ErrorObject> list_reply(velmar::Result<std::vector<V>> r, Conv conv) {
  auto values = area::value_of(std::move(r));
  if (!values) return std::unexpected(std::move(values.error()));
  Resp out;
  out.mutable_values()->Reserve(static_cast<int>(values->size()));
  // Taken by value and not by reference because V can be bool, and std::vector<bool> yields proxy
  // objects instead of real elements.
  for (const V v : *values) out.add_values(conv(v));
  return out;
}

}  // namespace

rpc::Methods io_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  // A pin without a reading is answered with 0, the same as a pin that is off; the reply has no
  // separate mark for it.
  const auto digital = [](std::optional<bool> v) {
    GetDioPinResponse out;
    out.set_value(v.value_or(false) ? 1 : 0);
    return std::expected<GetDioPinResponse, rpc::ErrorObject>(std::move(out));
  };
  // A missing reading is treated as raw 0 and still converted, so the reply is the analog value
  // that belongs to raw 0.
  const auto analog = [](std::optional<std::int16_t> v) {
    GetAioPinResponse out;
    out.set_value(velmar::cmd::analog_value(v.value_or(0)));
    return std::expected<GetAioPinResponse, rpc::ErrorObject>(std::move(out));
  };
  const auto bit = [](bool v) -> std::uint32_t { return v ? 1 : 0; };

  add_read<GetDioPinRequest, GetDioPinResponse>(
      m, cfg, "get_di", [digital](const Robot& r, IoDevice d, std::uint16_t p) { return digital(r.get_di(d, p)); });
  add_range_read<GetDioPinsRequest, GetDioPinsResponse>(
      m, cfg, "get_dis", [bit](const Robot& r, IoDevice d, std::uint16_t p, std::uint32_t n) {
        return list_reply<GetDioPinsResponse>(r.get_dis(d, p, n), bit);
      });
  add_read<GetDioPinRequest, GetDioPinResponse>(
      m, cfg, "get_do", [digital](const Robot& r, IoDevice d, std::uint16_t p) { return digital(r.get_do(d, p)); });
  add_range_read<GetDioPinsRequest, GetDioPinsResponse>(
      m, cfg, "get_dos", [bit](const Robot& r, IoDevice d, std::uint16_t p, std::uint32_t n) {
        return list_reply<GetDioPinsResponse>(r.get_dos(d, p, n), bit);
      });

  common::add_method<SetDoPinRequest, Empty>(m, "set_do", [cfg](std::optional<SetDoPinRequest> r) -> Reply<Empty> {
    const SetDoPinRequest req = or_default(std::move(r));
    // The literal repeats the registered method name, as add_read does for the reads; keep both
    // the same when renaming.
    const auto pin = pin_of("set_do", req.pin());
    if (!pin) co_return std::unexpected(pin.error());
    const Robot robot = cfg.rc_cmd();
    // Any value other than 0 switches the output on, so 2 acts like 1.
    co_return empty_of(co_await robot.set_do(device_of(req.device()), *pin, req.value() != 0));
  });
  common::add_method<SetDoPinsRequest, Empty>(m, "set_dos", [cfg](std::optional<SetDoPinsRequest> r) -> Reply<Empty> {
    const SetDoPinsRequest req = or_default(std::move(r));
    const auto pin = pin_of("set_dos", req.pin());
    if (!pin) co_return std::unexpected(pin.error());
    std::vector<bool> values;
    values.reserve(static_cast<std::size_t>(req.values_size()));
    // The number of outputs comes from the list itself: {0, 1, 5} becomes false, true, true, three
    // outputs.
    for (const std::uint32_t v : req.values()) values.push_back(v != 0);
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_dos(device_of(req.device()), *pin, std::move(values)));
  });

  add_read<GetAioPinRequest, GetAioPinResponse>(
      m, cfg, "get_ai", [analog](const Robot& r, IoDevice d, std::uint16_t p) { return analog(r.get_ai(d, p)); });
  add_range_read<GetAioPinsRequest, GetAioPinsResponse>(
      m, cfg, "get_ais", [](const Robot& r, IoDevice d, std::uint16_t p, std::uint32_t n) {
        return list_reply<GetAioPinsResponse>(r.get_ais(d, p, n), velmar::cmd::analog_value);
      });
  add_read<GetAioPinRequest, GetAioPinResponse>(
      m, cfg, "get_ao", [analog](const Robot& r, IoDevice d, std::uint16_t p) { return analog(r.get_ao(d, p)); });
  add_range_read<GetAioPinsRequest, GetAioPinsResponse>(
      m, cfg, "get_aos", [](const Robot& r, IoDevice d, std::uint16_t p, std::uint32_t n) {
        return list_reply<GetAioPinsResponse>(r.get_aos(d, p, n), velmar::cmd::analog_value);
      });

  common::add_method<SetAoPinRequest, Empty>(m, "set_ao", [cfg](std::optional<SetAoPinRequest> r) -> Reply<Empty> {
    const SetAoPinRequest req = or_default(std::move(r));
    const auto pin = pin_of("set_ao", req.pin());
    if (!pin) co_return std::unexpected(pin.error());
    const Robot robot = cfg.rc_cmd();
    // The client's double is converted to the 16-bit raw form before the command is sent; reads go
    // the other way through analog_value.
    co_return empty_of(co_await robot.set_ao(device_of(req.device()), *pin, velmar::cmd::analog_raw(req.value())));
  });
  common::add_method<SetAoPinsRequest, Empty>(m, "set_aos", [cfg](std::optional<SetAoPinsRequest> r) -> Reply<Empty> {
    const SetAoPinsRequest req = or_default(std::move(r));
    const auto pin = pin_of("set_aos", req.pin());
    if (!pin) co_return std::unexpected(pin.error());
    std::vector<std::int16_t> values;
    values.reserve(static_cast<std::size_t>(req.values_size()));
    // Each entry is converted separately, so the raw list has the same length and order as the
    // request.
    for (const double v : req.values()) values.push_back(velmar::cmd::analog_raw(v));
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_aos(device_of(req.device()), *pin, std::move(values)));
  });

  common::add_method<ButtonIndex, Empty>(m, "enable_button", [cfg](std::optional<ButtonIndex> r) -> Reply<Empty> {
    ButtonIndex button = or_default(std::move(r));
    const Robot robot = cfg.rc_cmd();
    // The button goes on as received: neither device_of nor pin_of is applied here, unlike in the
    // pin methods above.
    co_return empty_of(co_await robot.enable_button(std::move(button)));
  });
  common::add_method<ButtonIndex, Empty>(m, "disable_button", [cfg](std::optional<ButtonIndex> r) -> Reply<Empty> {
    ButtonIndex button = or_default(std::move(r));
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.disable_button(std::move(button)));
  });

  common::add_method<SetDioModeRequest, Empty>(
      m, "set_dio_mode", [cfg](std::optional<SetDioModeRequest> r) -> Reply<Empty> {
        const SetDioModeRequest req = or_default(std::move(r));
        const auto pin = pin_of("set_dio_mode", req.pin());
        if (!pin) co_return std::unexpected(pin.error());
        // Only the control box has configurable directions: the other devices have nothing to change.
        const IoDevice device = device_of(req.device());
        // This comes after the pin check, so a refused pin is an error for every device, while a
        // valid pin on another device is answered with success and sends no command.
        if (device != ROBOT) co_return Empty{};
        // Only OUTPUT selects an output. Any other number, including one that is no listed mode,
        // makes the pin an input.
        const std::uint32_t mode = req.mode() == OUTPUT ? OUTPUT : INPUT;
        const Robot robot = cfg.rc_cmd();
        co_return empty_of(co_await robot.set_dio_mode(device, *pin, mode));
      });
  add_read<GetDioModeRequest, GetDioModeResponse>(m, cfg, "get_dio_mode",
                                                  [](const Robot& r, IoDevice d, std::uint16_t p) {
                                                    GetDioModeResponse out;
                                                    // A pin for which the handle has no mode is reported
                                                    // as INPUT.
                                                    out.set_mode(r.get_dio_mode(d, p).value_or(INPUT));
                                                    return std::expected<GetDioModeResponse, rpc::ErrorObject>(out);
                                                  });
  add_range_read<GetDiosModeRequest, GetDiosModeResponse>(
      m, cfg, "get_dios_mode",
      [](const Robot& r, IoDevice d, std::uint16_t p,
         std::uint32_t n) -> std::expected<GetDiosModeResponse, rpc::ErrorObject> {
        // Not done through list_reply, because this response has a modes field instead of values
        // and the entries need no conversion.
        auto modes = area::value_of(r.get_dios_mode(d, p, n));
        if (!modes) return std::unexpected(std::move(modes.error()));
        GetDiosModeResponse out;
        for (const DigitalMode mode : *modes) out.add_modes(mode);
        return out;
      });

  // The request is ignored because the subscription has no parameters; the returned coroutine
  // holds its own copy of cfg.
  common::add_subscription<Empty>(m, "sub_buttons_status", [cfg](rpc::PendingSubscription pending, std::optional<Empty>) {
    return subscribe_buttons(cfg, std::move(pending));
  });
  return m;
}

}  // namespace jsonrpc_server
