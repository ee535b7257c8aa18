// The Modbus pool and the request discipline of its connections.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <random>

#include "modbus_async.hpp"
#include "modbus_client.hpp"
#include "rc/serial.hpp"
#include "rc/velmar.hpp"
#include "task/modbus.hpp"
#include "task/modbus_devices.hpp"
#include "util/log.hpp"

namespace velmar::tool::modbus {

namespace asio = boost::asio;
using controller::cmd::state::IoKind;
using error::IoError;

namespace {
constexpr std::string_view kTarget = "velmar::tool::modbus";

Error io_kind(IoKind k) { return Error::io(IoError{k, std::nullopt}); }

// Doubled braces are fmt's escape for single ones: "Flange" with true gives "Flange { simu: true
// }".
std::string simu_form(std::string_view name, bool simu) {
  return fmt::format("{} {{ simu: {} }}", name, simu ? "true" : "false");
}
}  // namespace

std::string debug(const Address& a) {
  switch (a.index()) {
    case 0: {
      std::string out = "Rtu(";
      error::append_quoted(out, std::get<Rtu>(a).port);
      out += ')';
      return out;
    }
    case 1: {
      const auto& t = std::get<Tcp>(a);
      // The brackets keep the colons of an IPv6 address apart from the one before the port.
      if (t.ip.is_v6()) return fmt::format("Tcp([{}]:{})", t.ip.to_string(), t.port);
      return fmt::format("Tcp({}:{})", t.ip.to_string(), t.port);
    }
    case 2: return simu_form("Flange", std::get<Flange>(a).simu);
    case 3: return simu_form("RobotIo", std::get<RobotIo>(a).simu);
    case 4: return simu_form("FlangeIo", std::get<FlangeIo>(a).simu);
    default: return simu_form("ExtraIo", std::get<ExtraIo>(a).simu);
  }
}

// Both an illegal address and an illegal value are the caller's mistake and become InvalidInput.
// The function code is not carried into the error.
Error exception_error(const rsp::Exception& e) {
  switch (e.code) {
    case exception::kIllegalFunction: return io_kind(IoKind::Unsupported);
    case exception::kIllegalDataAddress:
    case exception::kIllegalDataValue: return io_kind(IoKind::InvalidInput);
    default: return io_kind(IoKind::Other);
  }
}

// ---- Context -------------------------------------------------------------------------------------------------

namespace detail {
// The state that all copies of a `Context` have in common. The lock admits one request at a time
// to the device; the numbers are atomic so that the getters can read them without waiting for it.
struct Shared {
  Shared(std::shared_ptr<Device> d, std::uint32_t t) : device(std::move(d)), timeout(t) {}
  AsyncMutex lock;
  std::shared_ptr<Device> device;  // used under lock
  // In milliseconds; 0 means that `attempt` sets no timer and leaves the limit to the device.
  std::atomic<std::uint32_t> timeout;
  // Further attempts after the first, so 0 still sends the request once.
  std::atomic<std::uint32_t> retry{0};
  std::atomic<std::uint32_t> failures{0};
};
}  // namespace detail

Context::Context(std::shared_ptr<Device> device, std::uint32_t timeout)
    : shared_(std::make_shared<detail::Shared>(std::move(device), timeout)) {}

std::uint32_t Context::timeout() const noexcept { return shared_->timeout.load(); }
std::uint32_t Context::retry() const noexcept { return shared_->retry.load(); }
std::uint32_t Context::failures() const noexcept { return shared_->failures.load(); }
// Judged by the count alone, without touching the link. Once the count reaches the maximum, the
// pool's next `get` for the address tries to open a new device.
bool Context::is_connected() const noexcept { return failures() < kMaxFailures; }

// Waits for a running request, because the device may be used only under the lock.
asio::awaitable<void> Context::set_timeout(std::uint32_t ms) const {
  // The local copy keeps the state alive during the wait. It is declared before `held`, so the
  // lock is released before the state can go.
  auto shared = shared_;
  (void)co_await shared->lock.lock();
  detail::Locked held(shared->lock);
  const bool own = shared->device->take_timeout(ms);
  // A device that takes the timeout over limits itself, so the pool's own is switched off and
  // `timeout()` then reports 0.
  shared->timeout.store(own ? 0 : ms);
}

asio::awaitable<void> Context::set_retry(std::uint32_t retry) const {
  // No lock is needed: a running request has already read its count, so the new one counts from
  // the next request.
  shared_->retry.store(retry);
  co_return;
}

namespace {

/// One attempt of `device`, limited to `ms` (0: none).
asio::awaitable<Attempt> attempt(Device& device, const Request& r, std::uint32_t ms) {
  using namespace asio::experimental::awaitable_operators;
  if (ms == 0) co_return co_await device.call(r, std::nullopt);
  const std::chrono::milliseconds limit(ms);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The device learns the limit and is raced against it as well, so one that ignores it is still
  // cancelled when the timer ends.
  auto raced = co_await (device.call(r, limit) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The empty attempt means "no answer in time" and is what makes `request` try again.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

/// Whether `rsp` answers `r`'s function.
bool answers(const Request& r, const Response& rsp) { return r.index() == rsp.index(); }

}  // namespace

// Runs one request under the lock: count it as failed, try it, clear the count on an answer,
// pause, then check the answer.
asio::awaitable<Result<Response>> Context::request(Request r) const {
  auto shared = shared_;  // the handle may go while this runs
  (void)co_await shared->lock.lock();
  detail::Locked held(shared->lock);
  // Counted before the attempt, so a request that is cancelled midway stays counted. A request
  // adds one, however many retries it makes.
  shared->failures.fetch_add(1);
  Device& device = *shared->device;
  // Handles with different slave ids can share the device, so the id is set again for each
  // request, under the lock.
  device.set_slave(slave_);
  const std::uint32_t ms = shared->timeout.load();
  const std::uint32_t retry = shared->retry.load();
  Attempt a = co_await attempt(device, r, ms);
  // Only empty attempts are repeated; an error from the device ends the loop. With a timeout of
  // 500 ms and retry = 2 there are up to three attempts, about 1500 ms before TimedOut.
  for (std::uint32_t n = 0; !a && n < retry; ++n) a = co_await attempt(device, r, ms);
  if (!a) co_return std::unexpected(io_kind(IoKind::TimedOut));
  Result<Response> out = std::move(*a);
  const bool answered = out.has_value();
  // An exception reply or one of the wrong kind also clears the count, since it shows that the
  // device answers. For errors the device decides through `failure_completes`.
  if (answered || device.failure_completes()) shared->failures.store(0);
  // The pause is spent with the lock still held, which is what keeps the next request on this
  // device at least this far behind.
  asio::steady_timer pause(co_await asio::this_coro::executor, kSpacing);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!out) co_return out;
  if (const auto* e = std::get_if<rsp::Exception>(&*out)) co_return std::unexpected(exception_error(*e));
  // The readers below take their alternative with `std::get` unchecked and rely on this test.
  if (!answers(r, *out)) co_return std::unexpected(io_kind(IoKind::InvalidData));
  co_return out;
}

// The readers all work this way: build the request, pass it through `request`, and move the values
// out of the matching reply.
asio::awaitable<Result<std::vector<bool>>> Context::read_coils(std::uint16_t address, std::uint16_t count) const {
  Request q = req::ReadCoils{address, count};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(std::get<rsp::ReadCoils>(*r).coils);
}

asio::awaitable<Result<std::vector<bool>>> Context::read_discrete_inputs(std::uint16_t address,
                                                                         std::uint16_t count) const {
  Request q = req::ReadDiscreteInputs{address, count};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(std::get<rsp::ReadDiscreteInputs>(*r).inputs);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> Context::read_holding_registers(std::uint16_t address,
                                                                                    std::uint16_t count) const {
  Request q = req::ReadHoldingRegisters{address, count};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(std::get<rsp::ReadHoldingRegisters>(*r).registers);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> Context::read_input_registers(std::uint16_t address,
                                                                                  std::uint16_t count) const {
  Request q = req::ReadInputRegisters{address, count};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(std::get<rsp::ReadInputRegisters>(*r).registers);
}

asio::awaitable<Result<void>> Context::write_single_coil(std::uint16_t address, bool value) const {
  Request q = req::WriteSingleCoil{address, value};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Callers of the writes learn only success or the error; the address and value in the reply are
  // dropped.
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Context::write_single_register(std::uint16_t address, std::uint16_t value) const {
  Request q = req::WriteSingleRegister{address, value};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Context::write_multiple_coils(std::uint16_t address, std::vector<bool> values) const {
  Request q = req::WriteMultipleCoils{address, std::move(values)};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Context::write_multiple_registers(std::uint16_t address,
                                                                std::vector<std::uint16_t> values) const {
  Request q = req::WriteMultipleRegisters{address, std::move(values)};
  auto r = co_await request(std::move(q));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

// ---- Pool ----------------------------------------------------------------------------------------------------

namespace {

/// Hashing of addresses, seeded per map.
struct AddressHash {
  // Drawn when the hasher is made; the map keeps its hasher, so the seed stays the same for the
  // map's lifetime.
  std::size_t seed = std::random_device{}();
  std::size_t operator()(const Address& a) const noexcept {
    std::size_t h = std::visit(
        [](const auto& v) -> std::size_t {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Rtu>) {
            return std::hash<std::string>{}(v.port);
          } else if constexpr (std::is_same_v<V, Tcp>) {
            return std::hash<boost::asio::ip::address>{}(v.ip) * 31 + v.port;
          } else {
            // The four robot addresses give the same value here for the same flag; mixing in the
            // variant index below tells them apart. `Flange` and `RobotIo` with simu set both
            // start from 1, but mix in 2 and 3.
            return v.simu ? 1 : 0;
          }
        },
        a);
    h ^= a.index() + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h ^ (seed + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

}  // namespace

struct ModbusPool::Impl {
  std::shared_ptr<serial::SerialPool> serial;
  RobotLookup robots;
  // Held through the whole of `get`, opening included, so two callers asking for one address do
  // not open it twice.
  detail::AsyncMutex lock;
  std::unordered_map<Address, Context, AddressHash> map;  // guarded by lock

  /// A device for `a`. Errors: Io, the robot lookup's.
  asio::awaitable<Result<std::shared_ptr<Device>>> create(const Address& a) {
    if (const auto* t = std::get_if<Tcp>(&a)) co_return co_await client::connect_tcp(*t);
    if (const auto* r = std::get_if<Rtu>(&a)) {
      auto port = co_await serial->get(r->port);
      if (!port) co_return std::unexpected(std::move(port.error()));
      co_return client::open_rtu(std::move(*port));
    }
    // Serial and TCP addresses have returned above, but the visitor must compile for every
    // alternative, hence the `requires` test and its false branch.
    const bool simu = std::visit(
        [](const auto& v) {
          if constexpr (requires { v.simu; }) {
            return v.simu;
          } else {
            return false;
          }
        },
        a);
    auto rc = robots(simu);
    if (!rc) co_return std::unexpected(std::move(rc.error()));
    // The first star takes the pointer out of the result, the second follows it.
    const Velmar& robot = **rc;
    switch (a.index()) {
      // The flange also needs the flag, since it bounds its wait for an answer itself when
      // simulated.
      case 2: co_return std::make_shared<flange::Modbus>(robot, simu);
      case 3: co_return std::make_shared<robot_io::Modbus>(robot);
      case 4: co_return std::make_shared<flange_io::Modbus>(robot);
      default: co_return std::make_shared<extra_io::Modbus>(robot);
    }
  }

  // Hands out the stored connection while it counts as connected, and otherwise opens a new one in
  // its place.
  asio::awaitable<Result<Context>> get(Address a) {
    if (!co_await lock.lock()) co_return std::unexpected(io_kind(IoKind::TimedOut));
    detail::Locked held(lock);
    std::optional<Context> stale;
    if (const auto it = map.find(a); it != map.end()) {
      if (it->second.is_connected()) co_return it->second;
      stale = it->second;
    }
    auto device = co_await create(a);
    if (!device) {
      // If reopening fails, the caller gets the old connection instead of the error. A request
      // answered on it clears its failure count, and it then counts as connected again.
      if (stale) co_return *stale;
      co_return std::unexpected(std::move(device.error()));
    }
    if (util::log::enabled(util::log::Level::Info, kTarget)) util::log::info(kTarget, "open modbus {}", debug(a));
    // The flange starts with 0, no limit from the pool, because it carries its own timeout to the
    // controller.
    Context ctx(std::move(*device), std::holds_alternative<Flange>(a) ? 0 : kDefaultTimeout);
    // Replaces a stale entry. Handles given out earlier keep the old device through their shared
    // state. `a` is moved from here, so the log line and the Flange test come before.
    map.insert_or_assign(std::move(a), ctx);
    co_return ctx;
  }
};

ModbusPool::ModbusPool(std::shared_ptr<serial::SerialPool> serial, RobotLookup robots)
    : impl_(std::make_unique<Impl>()) {
  impl_->serial = std::move(serial);
  // An empty lookup falls back to the process's own robots.
  if (robots) {
    impl_->robots = std::move(robots);
  } else {
    impl_->robots = [](bool simu) -> Result<const Velmar*> {
      auto rc = velmar::get(simu);
      if (!rc) return std::unexpected(std::move(rc.error()));
      return *rc;
    };
  }
}

// Defined here, where `Impl` is complete, as the `unique_ptr` needs for deleting it.
ModbusPool::~ModbusPool() = default;

asio::awaitable<Result<Context>> ModbusPool::get(Address address) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer bound(co_await asio::this_coro::executor, kGetLimit);
  // The limit covers both the wait for the pool's lock and the opening. The map changes only after
  // a device was opened, so a cancelled opening leaves the old entry in place.
  auto raced = co_await (impl_->get(std::move(address)) || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(io_kind(IoKind::TimedOut));
  co_return std::move(std::get<0>(raced));
}

}  // namespace velmar::tool::modbus
