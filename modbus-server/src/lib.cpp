/*
 * Carries out one decoded request of a connection and returns the reply to encode. MbServer::call
 * first turns away requests that aren't served, then answers reads within its own coroutine and
 * hands writes to run_write as a separate task on the `writes` executor. A refusal by the robot is
 * still a reply, an exception response; only an unserved request comes back as an error code.
 * Reads and writes share the connection's register block through MbOp.
 */
#include "orvik_modbus_server/lib.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rc/error.hpp"
#include "util/log.hpp"
#include "util/to_the_end.hpp"

namespace orvik_modbus_server {

namespace asio = boost::asio;

namespace {

/// The reply of a write: its normal reply, or the exception response for the request's function.
template <class T>
frame::Reply reply_of(const op::Written<T>& w, const frame::Request& request) {
  // Needs the request only for its function code, so its values may already have been moved out.
  if (w) return *w;
  return frame::rsp::Exception{frame::function_code(request), w.error()};
}

// The write itself, as a task of its own: it owns its copy of the operations (and so the register block).
asio::awaitable<frame::Reply> run_write(op::MbOp op, frame::Request request) {
  // Both parameters are taken by value because the coroutine may run on after the caller is gone;
  // references would dangle then.
  if (auto* r = std::get_if<frame::req::WriteSingleCoil>(&request)) {
    auto w = co_await op.set_coil(r->address, r->value);
    co_return reply_of(w, request);
  }
  if (auto* r = std::get_if<frame::req::WriteSingleRegister>(&request)) {
    auto w = co_await op.set_reg(r->address, r->value);
    co_return reply_of(w, request);
  }
  if (auto* r = std::get_if<frame::req::WriteMultipleCoils>(&request)) {
    auto w = co_await op.set_coils(r->address, std::move(r->values));
    co_return reply_of(w, request);
  }
  // served() has let only the four write types through to here, so this is the one left. With any
  // other type std::get would throw.
  auto& r = std::get<frame::req::WriteMultipleRegisters>(request);
  auto w = co_await op.set_regs(r.address, std::move(r.values));
  co_return reply_of(w, request);
}

// Reads are served up to and including the limits that encode_reply applies to their replies. Of
// the rest, only the four plain writes are served; mask write, read/write multiple and unknown
// codes are not.
bool served(const frame::Request& request) {
  return std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, frame::req::ReadCoils> || std::is_same_v<T, frame::req::ReadDiscreteInputs>)
          return r.count <= frame::kMaxReadBits;
        else if constexpr (std::is_same_v<T, frame::req::ReadHoldingRegisters> ||
                           std::is_same_v<T, frame::req::ReadInputRegisters>)
          return r.count <= frame::kMaxReadRegisters;
        else
          return std::is_same_v<T, frame::req::WriteSingleCoil> || std::is_same_v<T, frame::req::WriteSingleRegister> ||
                 std::is_same_v<T, frame::req::WriteMultipleCoils> ||
                 std::is_same_v<T, frame::req::WriteMultipleRegisters>;
      },
      request);
}

}  // namespace

asio::awaitable<std::expected<frame::Reply, std::error_code>> MbServer::call(frame::Request request,
                                                                           asio::any_io_executor writes) const {
  // Checked before anything touches the robot or the block.
  if (!served(request)) {
    util::log::warn(kLogTarget, "unknown modbus req: {}", frame::debug(request));
    co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Holds a shared pointer to the block, so the copy given to run_write keeps the block alive by
  // itself.
  const op::MbOp op(block_, simu_);
  // Each awaited value goes into a local first: GCC 12 mishandles a co_await inside a braced initialiser of
  // the returned value (the temporary is destroyed twice).
  if (auto* r = std::get_if<frame::req::ReadCoils>(&request)) {
    auto v = co_await op.get_coils(r->address, r->count);
    co_return frame::rsp::ReadCoils{std::move(v)};
  }
  if (auto* r = std::get_if<frame::req::ReadDiscreteInputs>(&request)) {
    auto v = co_await op.get_discretes(r->address, r->count);
    co_return frame::rsp::ReadDiscreteInputs{std::move(v)};
  }
  if (auto* r = std::get_if<frame::req::ReadHoldingRegisters>(&request)) {
    auto v = co_await op.get_hold_regs(r->address, r->count);
    co_return frame::rsp::ReadHoldingRegisters{std::move(v)};
  }
  if (auto* r = std::get_if<frame::req::ReadInputRegisters>(&request)) {
    auto v = co_await op.get_input_regs(r->address, r->count);
    co_return frame::rsp::ReadInputRegisters{std::move(v)};
  }
  auto ex = std::move(writes);
  // An empty executor means the write runs on the one this coroutine is running on.
  if (!ex) ex = co_await asio::this_coro::executor;
  frame::Reply reply = co_await util::to_the_end(std::move(ex), run_write(op, std::move(request)));
  co_return reply;
}

// Names four conditions by kind and prints the others with number and text: on Linux a broken pipe
// gives Os { code: 32, message: "Broken pipe" }.
std::string debug_error(const std::error_code& ec) {
  if (ec == std::errc::connection_reset) return "Kind(ConnectionReset)";
  if (ec == std::errc::invalid_argument) return "Kind(InvalidInput)";
  if (ec == std::errc::bad_message) return "Kind(InvalidData)";
  if (ec == std::errc::timed_out) return "Kind(TimedOut)";
  return "Os { code: " + std::to_string(ec.value()) + ", message: \"" + ec.message() + "\" }";
}

}  // namespace orvik_modbus_server
