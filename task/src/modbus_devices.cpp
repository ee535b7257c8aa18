// The robot's own Modbus devices: its IO groups, and the flange's RS-485 bus through its controller.
#include "task/modbus_devices.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <memory>

#include "controller/cmd/cmd.hpp"
#include "controller/cmd/modbus_async.hpp"
#include "controller/cmd/modbus_request.hpp"
#include "controller/status/status.hpp"

namespace velmar::tool::modbus {

namespace asio = boost::asio;
using controller::cmd::state::IoKind;
using controller::status::Status;

namespace io_device {

namespace {

// The pointer goes into the snapshot `s`, so it is good only as long as the caller keeps that
// snapshot. A group other than ROBOT and FLANGE falls through to the extra IO.
const controller::status::IoFlags* coils(const Status& s, orvik::io::IoDevice g) {
  return g == orvik::io::ROBOT ? &s.robot_do : g == orvik::io::FLANGE ? &s.flange_do : &s.extra_do;
}
const controller::status::IoFlags* discrete_inputs(const Status& s, orvik::io::IoDevice g) {
  return g == orvik::io::ROBOT ? &s.robot_di : g == orvik::io::FLANGE ? &s.flange_di : &s.extra_di;
}
/// The flange has no analog IO.
const controller::status::IoWords* holding_registers(const Status& s, orvik::io::IoDevice g) {
  // The null pointer for the flange is not an error: `channels` turns it into zeros in the
  // quantity asked for.
  return g == orvik::io::ROBOT ? &s.robot_ao : g == orvik::io::FLANGE ? nullptr : &s.extra_ao;
}
const controller::status::IoWords* input_registers(const Status& s, orvik::io::IoDevice g) {
  return g == orvik::io::ROBOT ? &s.robot_ai : g == orvik::io::FLANGE ? nullptr : &s.extra_ai;
}

/// `count` values of channels from `first` on, false or 0 where the list ends (or there is none).
template <class T, class L>
std::vector<T> channels(const L* list, std::uint16_t first, std::uint16_t count) {
  // The answer has `count` entries whatever the list holds. With first = 6, count = 4 and a list
  // of 8, `end` is min(10, 8) = 8, so out[0] and out[1] come from channels 6 and 7 and the last
  // two stay at false or 0. A `first` at or past the end copies nothing.
  std::vector<T> out(count, T{});
  if (list == nullptr) return out;
  const std::size_t end = std::min<std::size_t>(std::size_t{first} + count, list->size());
  for (std::size_t n = first; n < end; ++n) out[n - first] = static_cast<T>((*list)[n]);
  return out;
}

// `function` is the code of the refused request. The pool's `exception_error` later turns this
// reply into an error of kind Other.
Response device_failure(std::uint8_t function) { return rsp::Exception{function, exception::kServerDeviceFailure}; }

}  // namespace

// The attempt returned is filled with a response even when the robot refuses, so the pool's retry
// loop, which repeats empty attempts, does not send the write again. The limit is unused here; the
// pool's own timer still bounds the call.
asio::awaitable<Attempt> IoModbus::call(Request request, std::optional<std::chrono::milliseconds> /*limit*/) {
  Response r = co_await serve(std::move(request));
  co_return Result<Response>(std::move(r));
}

std::string IoModbus::debug() const { return fmt::format("Orvik RobotIo({})", slave_); }

asio::awaitable<Response> IoModbus::serve(Request request) const {
  // Reads copy the newest snapshot and never wait.
  auto snapshot = robot_.get_status();
  // Without a status yet, a default-constructed one stands in, so reads are still answered in the
  // requested length.
  if (!snapshot) snapshot = std::make_shared<const Status>();
  const Status& s = *snapshot;
  // `request` is this coroutine's own parameter, so the pointers taken from it stay valid across
  // the waits further down.
  if (const auto* r = std::get_if<req::ReadCoils>(&request)) {
    co_return rsp::ReadCoils{channels<bool>(coils(s, group_), r->address, r->quantity)};
  }
  if (const auto* r = std::get_if<req::ReadDiscreteInputs>(&request)) {
    co_return rsp::ReadDiscreteInputs{channels<bool>(discrete_inputs(s, group_), r->address, r->quantity)};
  }
  if (const auto* r = std::get_if<req::ReadHoldingRegisters>(&request)) {
    co_return rsp::ReadHoldingRegisters{channels<std::uint16_t>(holding_registers(s, group_), r->address, r->quantity)};
  }
  if (const auto* r = std::get_if<req::ReadInputRegisters>(&request)) {
    co_return rsp::ReadInputRegisters{channels<std::uint16_t>(input_registers(s, group_), r->address, r->quantity)};
  }
  // The writes may wait long, and holding the snapshot would keep an old status alive meanwhile.
  // `s` refers into it and must not be used from here on.
  snapshot.reset();
  // Writes: one IO command per value, each waited for; the first that the robot refuses or fails ends the
  // write with the exception reply "server device failure".
  if (const auto* r = std::get_if<req::WriteSingleCoil>(&request)) {
    const auto done = co_await robot_.set_do(group_, r->address, r->value);
    if (!done) co_return device_failure(fc::kWriteSingleCoil);
    co_return rsp::WriteSingleCoil{r->address, r->value};
  }
  if (const auto* r = std::get_if<req::WriteSingleRegister>(&request)) {
    // The register's 16 bits are handed on as a signed value: 65535 reaches the robot as -1, while
    // the reply repeats the unsigned 65535.
    const auto done = co_await robot_.set_ao(group_, r->address, static_cast<std::int16_t>(r->value));
    if (!done) co_return device_failure(fc::kWriteSingleRegister);
    co_return rsp::WriteSingleRegister{r->address, r->value};
  }
  if (const auto* r = std::get_if<req::WriteMultipleCoils>(&request)) {
    // Values go out in ascending pin order and nothing is rolled back: if the second of three is
    // refused, the first stays set and the third is never sent.
    for (std::size_t i = 0; i < r->values.size(); ++i) {
      const auto pin = static_cast<std::uint16_t>(r->address + i);
      const auto done = co_await robot_.set_do(group_, pin, r->values[i]);
      if (!done) co_return device_failure(fc::kWriteMultipleCoils);
    }
    // The reply carries the start address and the count, not the values. An empty list sends no
    // command and is answered with a count of 0.
    co_return rsp::WriteMultipleCoils{r->address, static_cast<std::uint16_t>(r->values.size())};
  }
  // The seven other kinds have returned above, so this `std::get` fits. A new kind of request
  // needs its own branch before this line, or it throws `std::bad_variant_access`.
  const auto& w = std::get<req::WriteMultipleRegisters>(request);
  for (std::size_t i = 0; i < w.values.size(); ++i) {
    const auto pin = static_cast<std::uint16_t>(w.address + i);
    const auto done = co_await robot_.set_ao(group_, pin, static_cast<std::int16_t>(w.values[i]));
    if (!done) co_return device_failure(fc::kWriteMultipleRegisters);
  }
  co_return rsp::WriteMultipleRegisters{w.address, static_cast<std::uint16_t>(w.values.size())};
}

}  // namespace io_device

namespace flange {

namespace {

namespace net = controller::net::modbus;

// This is a filled attempt holding an error, unlike the empty one the pool makes when its timer
// runs out. The pool therefore does not retry it.
Attempt timed_out() {
  return Result<Response>(std::unexpected(Error::io(error::IoError{IoKind::TimedOut, std::nullopt})));
}

/// The request as the controller's encoder takes it; `bits` holds the coils of a multiple write.
net::Request view_of(const Request& r, std::unique_ptr<bool[]>& bits) {
  // The case numbers are positions in the `Request` variant, so its order and this switch must
  // change together.
  switch (r.index()) {
    case 0: return net::req::ReadCoils{std::get<0>(r).address, std::get<0>(r).quantity};
    case 1: return net::req::ReadDiscreteInputs{std::get<1>(r).address, std::get<1>(r).quantity};
    case 2: return net::req::ReadHoldingRegisters{std::get<2>(r).address, std::get<2>(r).quantity};
    case 3: return net::req::ReadInputRegisters{std::get<3>(r).address, std::get<3>(r).quantity};
    case 4: return net::req::WriteSingleCoil{std::get<4>(r).address, std::get<4>(r).value};
    case 5: return net::req::WriteSingleRegister{std::get<5>(r).address, std::get<5>(r).value};
    case 6: {
      const auto& w = std::get<6>(r);
      // `std::vector<bool>` packs its bits and cannot be seen as a span of bool, so they are
      // copied to an array. The caller owns it and must keep it until the view is encoded.
      bits = std::make_unique<bool[]>(w.values.size());
      for (std::size_t i = 0; i < w.values.size(); ++i) bits[i] = w.values[i];
      return net::req::WriteMultipleCoils{w.address, std::span<const bool>(bits.get(), w.values.size())};
    }
    default: {
      const auto& w = std::get<7>(r);
      // The span points straight into the request's own vector, so `r` must outlive the returned
      // view.
      return net::req::WriteMultipleRegisters{w.address, std::span<const std::uint16_t>(w.values)};
    }
  }
}

std::vector<bool> bits_of(const net::BitsView& v, std::size_t quantity) {
  // With 10 coils asked for and 16 bits in the view, 10 come out; if the view has only 8, the
  // result has 8.
  std::vector<bool> out(std::min(v.size(), quantity));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v[i];
  return out;
}

std::vector<std::uint16_t> registers_of(const net::RegistersView& v) {
  std::vector<std::uint16_t> out(v.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v[i];
  return out;
}

/// The decoded answer to `r` (bit answers cut to the quantity asked for; the padding of the last byte goes).
Response response_of(const net::Response& a, const Request& r) {
  // It stays 0 unless the request was a bit read, so a bit answer to another request comes out
  // empty.
  std::size_t quantity = 0;
  if (const auto* q = std::get_if<req::ReadCoils>(&r)) quantity = q->quantity;
  if (const auto* q = std::get_if<req::ReadDiscreteInputs>(&r)) quantity = q->quantity;
  switch (a.index()) {
    case 0: return rsp::ReadCoils{bits_of(std::get<0>(a).coils, quantity)};
    case 1: return rsp::ReadDiscreteInputs{bits_of(std::get<1>(a).inputs, quantity)};
    case 2: return rsp::ReadHoldingRegisters{registers_of(std::get<2>(a).registers)};
    case 3: return rsp::ReadInputRegisters{registers_of(std::get<3>(a).registers)};
    case 4: return rsp::WriteSingleCoil{std::get<4>(a).address, std::get<4>(a).value};
    case 5: return rsp::WriteSingleRegister{std::get<5>(a).address, std::get<5>(a).value};
    case 6: return rsp::WriteMultipleCoils{std::get<6>(a).address, std::get<6>(a).quantity};
    case 7: return rsp::WriteMultipleRegisters{std::get<7>(a).address, std::get<7>(a).quantity};
    // No request here asks for this function or the next, so their contents are dropped; the pool
    // then reports the mismatch as InvalidData.
    case 8: return rsp::Other{net::fc::kMaskWriteRegister, {}};
    case 9: return rsp::Other{net::fc::kReadWriteMultipleRegisters, {}};
    default: {
      const auto& c = std::get<net::rsp::Custom>(a);
      // A Modbus exception reply is the function code with its top bit set and one code byte: 0x83
      // with 0x02 becomes function 0x03, code 0x02.
      if ((c.function & net::fc::kExceptionBit) != 0 && c.data.size() == 1) {
        return rsp::Exception{static_cast<std::uint8_t>(c.function & ~net::fc::kExceptionBit), c.data[0]};
      }
      return rsp::Other{c.function, std::vector<std::uint8_t>(c.data.begin(), c.data.end())};
    }
  }
}

}  // namespace

std::string Modbus::debug() const { return fmt::format("Orvik Modbus({})", slave_); }

asio::awaitable<Attempt> Modbus::call(Request request, std::optional<std::chrono::milliseconds> /*limit*/) {
  using namespace asio::experimental::awaitable_operators;
  // Every failure is "timed out": a full queue, no answer, an answer that does not decode, a reset link.
  std::unique_ptr<bool[]> bits;
  // `bits` and `request` back the view, so both are declared to live past the encoding.
  const auto encoded = modbus_common::Request::encode(view_of(request, bits));
  if (!encoded) co_return timed_out();  // nothing the controller could put on the bus
  // Read once, so the request and the simulated bound below use the same value even if it changes
  // meanwhile.
  const std::uint32_t timeout = timeout_.load();
  // `tx` travels with the request into the queue and `rx` stays here to receive the answer.
  auto [tx, rx] = modbus_common::reply_channel();
  modbus_common::RequestData data{slave_, *encoded, std::move(tx), timeout, 0};
  controller::cmd::cmd::Cmd c = controller::cmd::ModbusCmd{controller::cmd::modbus::Send{std::move(data)}};
  const auto state = co_await robot_.exec_cmd(std::move(c), true);
  if (state.cur_state().tag() != controller::cmd::state::CmdState::Tag::Success) co_return timed_out();
  std::optional<modbus_common::Reply> reply;
  if (simu_) {
    // The simulated robot has no flange bus: nothing takes the request from the queue.
    const auto bound = std::chrono::milliseconds(modbus_common::reply_window_ms(timeout) + kSimMargin);
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    // Whichever ends first cancels the other. `as_tuple` makes the timer's cancellation a value
    // instead of an exception.
    auto raced = co_await (modbus_common::recv(rx) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return timed_out();
    reply = std::move(std::get<0>(raced));
  } else {
    // No timer runs here, and the pool opens flange connections without a limit of its own, so the
    // end of this wait rests on the reply channel.
    reply = co_await modbus_common::recv(rx);
  }
  if (!reply || !*reply) co_return timed_out();
  const auto decoded = (*reply)->decode();
  if (!decoded) co_return timed_out();
  // The request is needed again because a bit answer does not say how many of its bits were asked
  // for. Exception replies pass as responses; the pool makes errors of them.
  co_return Result<Response>(response_of(*decoded, request));
}

}  // namespace flange

}  // namespace velmar::tool::modbus
