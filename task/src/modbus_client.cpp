// Modbus TCP and RTU clients: a libmodbus context per connection, used only by the connection's worker thread.
// The coroutine side hands each request to the worker and awaits its outcome; a wait given up (a time limit)
// leaves the worker to finish and its outcome is dropped. The worker discards stale bytes before each request,
// so a late answer to an abandoned request is never taken for the next one's.
#include "modbus_client.hpp"

#include <modbus/modbus.h>
#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "modbus_async.hpp"

namespace velmar::tool::modbus {

namespace asio = boost::asio;
using controller::cmd::state::IoKind;
using error::IoError;

namespace detail {

struct Worker::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
  bool stop = false;                                   // guarded by mutex
};

Worker::Worker() : state_(std::make_shared<State>()) {
  std::thread([st = state_] {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(st->mutex);
        st->cv.wait(lock, [&] { return st->stop || !st->jobs.empty(); });
        if (st->jobs.empty()) return;
        job = std::move(st->jobs.front());
        st->jobs.pop_front();
      }
      job();
    }
  }).detach();
}

Worker::~Worker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_one();
}

void Worker::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
}

}  // namespace detail

namespace client {

namespace {

/// A libmodbus context; freed (and, for TCP, closed) with the object.
struct Link {
  modbus_t* ctx = nullptr;
  bool tcp = false;
  bool connected = false;
  std::shared_ptr<void> keep;  // RTU: the pooled port whose descriptor the context uses

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (ctx == nullptr) return;
    if (tcp) {
      modbus_close(ctx);
    } else {
      modbus_set_socket(ctx, -1);  // the port belongs to the serial pool
    }
    modbus_free(ctx);
  }
};

/// Sets the context's time limits for one attempt (none: a day).
void set_limit(modbus_t* ctx, std::optional<std::chrono::milliseconds> limit) {
  const auto ms = limit && limit->count() > 0 ? static_cast<std::uint64_t>(limit->count()) : 86'400'000u;
  modbus_set_response_timeout(ctx, static_cast<std::uint32_t>(ms / 1000), static_cast<std::uint32_t>(ms % 1000 * 1000));
  const std::uint64_t byte_ms = std::min<std::uint64_t>(ms, 500);
  modbus_set_byte_timeout(ctx, static_cast<std::uint32_t>(byte_ms / 1000),
                          static_cast<std::uint32_t>(byte_ms % 1000 * 1000));
}

Error io_kind(IoKind k) { return Error::io(IoError{k, std::nullopt}); }

bool is_exception(int err) { return err > MODBUS_ENOBASE && err <= EMBXGTAR; }
bool is_protocol(int err) { return err > EMBXGTAR && err <= EMBBADSLAVE; }

/// The outcome of a failed libmodbus call with `err` (its errno) for a request of `function`.
Attempt failed(int err, std::uint8_t function) {
  if (err == ETIMEDOUT) return std::nullopt;
  if (is_exception(err)) {
    return Result<Response>(rsp::Exception{function, static_cast<std::uint8_t>(err - MODBUS_ENOBASE)});
  }
  if (is_protocol(err)) return Result<Response>(std::unexpected(io_kind(IoKind::InvalidData)));
  return Result<Response>(std::unexpected(Error::io(IoError::from_errno(err))));
}

std::uint8_t function_of(const Request& r) {
  static constexpr std::uint8_t kCodes[] = {fc::kReadCoils,           fc::kReadDiscreteInputs,
                                            fc::kReadHoldingRegisters, fc::kReadInputRegisters,
                                            fc::kWriteSingleCoil,      fc::kWriteSingleRegister,
                                            fc::kWriteMultipleCoils,   fc::kWriteMultipleRegisters};
  return kCodes[r.index()];
}

/// Whether the peer of the idle socket `s` has closed or reset the connection (what flushing left unread is
/// looked at, not taken).
bool peer_gone(int s) {
  std::uint8_t b = 0;
  const ssize_t n = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

/// One request on the worker thread.
Attempt perform(Link& link, std::uint8_t slave, const Request& request,
                std::optional<std::chrono::milliseconds> limit) {
  modbus_t* ctx = link.ctx;
  set_limit(ctx, limit);
  if (link.tcp && !link.connected) {
    if (modbus_connect(ctx) != 0) {
      const int err = errno;
      modbus_close(ctx);
      if (err == ETIMEDOUT || err == EINPROGRESS) return std::nullopt;
      return Result<Response>(std::unexpected(Error::io(IoError::from_errno(err))));
    }
    link.connected = true;
  }
  if (modbus_set_slave(ctx, slave) != 0) return Result<Response>(std::unexpected(io_kind(IoKind::InvalidInput)));
  modbus_flush(ctx);
  if (link.tcp && peer_gone(modbus_get_socket(ctx))) {
    // Closed or reset while idle: a new connection serves this request.
    modbus_close(ctx);
    if (modbus_connect(ctx) != 0) {
      const int err = errno;
      modbus_close(ctx);
      link.connected = false;
      if (err == ETIMEDOUT || err == EINPROGRESS) return std::nullopt;
      return Result<Response>(std::unexpected(Error::io(IoError::from_errno(err))));
    }
  }
  const std::uint8_t function = function_of(request);
  // A link that failed below the Modbus protocol (peer closed or reset, unreachable) is opened again next time.
  auto fail = [&](int err) -> Attempt {
    if (link.tcp && err != ETIMEDOUT && !is_exception(err) && !is_protocol(err)) {
      modbus_close(ctx);
      link.connected = false;
    }
    return failed(err, function);
  };
  Attempt out = std::visit(
      [&](const auto& r) -> Attempt {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::ReadCoils> || std::is_same_v<R, req::ReadDiscreteInputs>) {
          std::vector<std::uint8_t> bits(std::max<std::size_t>(r.quantity, 1));
          const int n = std::is_same_v<R, req::ReadCoils> ? modbus_read_bits(ctx, r.address, r.quantity, bits.data())
                                                          : modbus_read_input_bits(ctx, r.address, r.quantity, bits.data());
          if (n < 0) return fail(errno);
          std::vector<bool> v(bits.begin(), bits.begin() + std::min<int>(n, r.quantity));
          if constexpr (std::is_same_v<R, req::ReadCoils>) {
            return Result<Response>(rsp::ReadCoils{std::move(v)});
          } else {
            return Result<Response>(rsp::ReadDiscreteInputs{std::move(v)});
          }
        } else if constexpr (std::is_same_v<R, req::ReadHoldingRegisters> ||
                             std::is_same_v<R, req::ReadInputRegisters>) {
          std::vector<std::uint16_t> regs(std::max<std::size_t>(r.quantity, 1));
          const int n = std::is_same_v<R, req::ReadHoldingRegisters>
                            ? modbus_read_registers(ctx, r.address, r.quantity, regs.data())
                            : modbus_read_input_registers(ctx, r.address, r.quantity, regs.data());
          if (n < 0) return fail(errno);
          regs.resize(static_cast<std::size_t>(std::min<int>(n, r.quantity)));
          if constexpr (std::is_same_v<R, req::ReadHoldingRegisters>) {
            return Result<Response>(rsp::ReadHoldingRegisters{std::move(regs)});
          } else {
            return Result<Response>(rsp::ReadInputRegisters{std::move(regs)});
          }
        } else if constexpr (std::is_same_v<R, req::WriteSingleCoil>) {
          if (modbus_write_bit(ctx, r.address, r.value ? 1 : 0) < 0) return fail(errno);
          return Result<Response>(rsp::WriteSingleCoil{r.address, r.value});
        } else if constexpr (std::is_same_v<R, req::WriteSingleRegister>) {
          if (modbus_write_register(ctx, r.address, r.value) < 0) return fail(errno);
          return Result<Response>(rsp::WriteSingleRegister{r.address, r.value});
        } else if constexpr (std::is_same_v<R, req::WriteMultipleCoils>) {
          std::vector<std::uint8_t> bits(r.values.begin(), r.values.end());
          if (modbus_write_bits(ctx, r.address, static_cast<int>(bits.size()), bits.data()) < 0) {
            return fail(errno);
          }
          return Result<Response>(rsp::WriteMultipleCoils{r.address, static_cast<std::uint16_t>(bits.size())});
        } else {
          if (modbus_write_registers(ctx, r.address, static_cast<int>(r.values.size()), r.values.data()) < 0) {
            return fail(errno);
          }
          return Result<Response>(rsp::WriteMultipleRegisters{r.address, static_cast<std::uint16_t>(r.values.size())});
        }
      },
      request);
  return out;
}

/// A libmodbus client on a worker thread.
class Client final : public Device {
 public:
  Client(std::shared_ptr<Link> link, std::uint8_t slave, std::string name)
      : link_(std::move(link)), slave_(slave), name_(std::move(name)) {}

  void set_slave(std::uint8_t slave) override { slave_ = slave; }
  std::string debug() const override { return name_; }
  bool failure_completes() const override { return !link_->tcp; }

  asio::awaitable<Attempt> call(Request request, std::optional<std::chrono::milliseconds> limit) override {
    std::shared_ptr<void> held;
    if (!link_->tcp) held = co_await serial_hold();
    auto pending = std::make_shared<detail::Pending<Attempt>>();
    worker_.post([link = link_, slave = slave_, request = std::move(request), limit, pending,
                  held = std::move(held)]() mutable {
      Attempt a = perform(*link, slave, request, limit);
      held.reset();
      pending->complete(std::move(a));
    });
    auto out = co_await pending->wait();
    if (!out) co_return std::nullopt;  // given up: counts as out of time
    co_return std::move(*out);
  }

  void set_port(serial::Serial port) { port_.emplace(std::move(port)); }
  void post_job(std::move_only_function<void()> job) { worker_.post(std::move(job)); }

 private:
  asio::awaitable<std::shared_ptr<void>> serial_hold() { co_return co_await port_->hold(); }

  detail::Worker worker_;
  std::shared_ptr<Link> link_;
  std::optional<serial::Serial> port_;
  std::uint8_t slave_;
  std::string name_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Device>>> connect_tcp(const Tcp& address) {
  auto link = std::make_shared<Link>();
  link->tcp = true;
  const std::string host = address.ip.to_string();
  const std::string service = std::to_string(address.port);
  link->ctx = modbus_new_tcp_pi(host.c_str(), service.c_str());
  if (link->ctx == nullptr) co_return std::unexpected(Error::io(IoError::from_errno(errno)));
  auto device = std::make_shared<Client>(link, 255, "Modbus Tcp(" + debug(Address{address}) + ")");
  auto pending = std::make_shared<detail::Pending<Result<void>>>();
  // The connection runs on the client's own worker: it is the first job there.
  auto job = [link, pending]() {
    set_limit(link->ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kGetLimit));
    if (modbus_connect(link->ctx) != 0) {
      const int err = errno;
      modbus_close(link->ctx);
      pending->complete(std::unexpected(Error::io(IoError::from_errno(err == EINPROGRESS ? ETIMEDOUT : err))));
      return;
    }
    link->connected = true;
    pending->complete(Result<void>{});
  };
  device->post_job(std::move(job));
  auto r = co_await pending->wait();
  if (!r) co_return std::unexpected(io_kind(IoKind::TimedOut));
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return std::shared_ptr<Device>(std::move(device));
}

Result<std::shared_ptr<Device>> open_rtu(serial::Serial port) {
  auto link = std::make_shared<Link>();
  link->ctx = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
  if (link->ctx == nullptr) return std::unexpected(Error::io(IoError::from_errno(errno)));
  modbus_set_socket(link->ctx, port.native_handle());
  link->connected = true;
  auto device = std::make_shared<Client>(link, 0, "Modbus Rtu");
  device->set_port(std::move(port));
  return device;
}

}  // namespace client
}  // namespace velmar::tool::modbus
