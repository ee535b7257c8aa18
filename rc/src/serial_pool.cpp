/*
 * Opens serial devices, shares them by name and runs the operations on each device one at a time.
 * The pool hands out the Serial it already has for a name, or opens the device and puts back the
 * settings remembered when that name was last removed. Reads, writes and setting changes each take
 * the port's lock through Held, and hold() lends that lock to a caller for longer. The pool's own
 * mutex guards only its maps, not the traffic on a port.
 */
#include "rc/serial.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "orvik/serial.pb.h"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velmar::tool::serial {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using controller::cmd::state::IoKind;
using error::IoError;

namespace {

constexpr std::string_view kTarget = "velmar::tool::serial";
constexpr std::string_view kDevDir = "/dev";

Error io_kind(IoKind k) { return Error::io(IoError{k, std::nullopt}); }
Error io_errno(int err) { return Error::io(IoError::from_errno(err)); }
// Boost's system codes convert to the standard system category and so keep their errno; Asio's own
// codes end up as Other.
Error io_ec(const boost::system::error_code& ec) { return Error::io(static_cast<std::error_code>(ec)); }

}  // namespace

// One open device. The port and its lock are bound to the executor of the coroutine that first
// opened the device, even when others use it later.
struct Port {
  explicit Port(const asio::any_io_executor& ex) : port(ex), lock(ex, 1) {}
  asio::serial_port port;
  /// Held while it holds a token (capacity 1): taking it waits for room.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> lock;
  /// The line settings in force (written under the lock, read by the pool at any time).
  std::atomic<std::uint32_t> baud_rate{kDefaultBaudRate};
  std::atomic<int> parity{orvik::serial::None};
};

namespace {

/// The port's lock for one operation.
class Held {
 public:
  static asio::awaitable<Held> take(Port& p) {
    // The first send fills the only slot at once; the next one suspends here until the slot is
    // emptied. An error is thrown, so no Held exists without its token.
    co_await p.lock.async_send(boost::system::error_code{}, use_awaitable);
    co_return Held(p);
  }
  // The source is emptied so that the token is given back only once.
  Held(Held&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    // Taking the token out lets the next waiting sender in. try_receive does not suspend, which a
    // destructor could not do.
    if (p_ != nullptr) (void)p_->lock.try_receive([](boost::system::error_code) {});
  }

 private:
  explicit Held(Port& p) : p_(&p) {}
  Port* p_;
};

/// The device `name` inside the data root's /dev, links followed. Errors: Io.
Result<std::filesystem::path> device_path(const std::string& name) {
  namespace fs = std::filesystem;
  if (!name.starts_with("/dev/")) return std::unexpected(io_kind(IoKind::InvalidInput));
  std::error_code ec;
  const fs::path dev = fs::canonical(util::paths::sys(kDevDir), ec);
  if (ec) return std::unexpected(Error::io(ec));
  const fs::path path = fs::canonical(util::paths::sys(name), ec);
  if (ec) return std::unexpected(Error::io(ec));
  const fs::path rel = path.lexically_relative(dev);
  // The comparison is made on resolved paths. With the root at /, the name /dev/../etc/passwd
  // passes the prefix test but gives ../etc/passwd here and is refused, while a link under /dev to
  // another device there is accepted. A result of "." is the directory itself.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::unexpected(io_kind(IoKind::InvalidInput));
  return path;
}

asio::serial_port_base::parity::type parity_kind(int parity) {
  using base = asio::serial_port_base;
  return parity == orvik::serial::Odd ? base::parity::odd : parity == orvik::serial::Even ? base::parity::even
                                                                                          : base::parity::none;
}

/// Opens and sets up the device. Errors: Io.
Result<std::shared_ptr<Port>> open_port(const std::string& name, const asio::any_io_executor& ex) {
  auto path = device_path(name);
  if (!path) return std::unexpected(std::move(path.error()));
  // O_NONBLOCK keeps open from waiting for a carrier signal, O_NOCTTY keeps the line from becoming
  // the process's controlling terminal, and O_CLOEXEC keeps it out of programs started later.
  const int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(errno));
  struct stat st {};
  // Checked on the open descriptor, not on the path, so the answer is about the very file that was
  // opened.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(io_kind(IoKind::InvalidInput));
  }
  // Raw bytes both ways: no line editing, echo, signals or translation.
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_errno(err));
  }
  ::cfmakeraw(&tio);
  // CREAD turns the receiver on; CLOCAL ignores the modem status lines, so a missing carrier does
  // not block or hang up the line.
  tio.c_cflag |= CREAD | CLOCAL;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_errno(err));
  }
  auto port = std::make_shared<Port>(ex);
  boost::system::error_code ec;
  // From a successful assign on, the port owns the descriptor and closes it when destroyed. That
  // is why the error returns up to here close it by hand and the later ones must not.
  port->port.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(io_ec(ec));
  }
  using base = asio::serial_port_base;
  // Each step runs only if the one before succeeded, so ec keeps the first error. The line starts
  // with 8 data bits, no parity, one stop bit and no flow control.
  port->port.set_option(base::baud_rate(kDefaultBaudRate), ec);
  if (!ec) port->port.set_option(base::character_size(8), ec);
  if (!ec) port->port.set_option(base::parity(base::parity::none), ec);
  if (!ec) port->port.set_option(base::stop_bits(base::stop_bits::one), ec);
  if (!ec) port->port.set_option(base::flow_control(base::flow_control::none), ec);
  if (ec) return std::unexpected(io_ec(ec));
  // A line without modem control (a pseudo-terminal) has no DTR to raise.
  int dtr = TIOCM_DTR;
  (void)::ioctl(fd, TIOCMBIS, &dtr);
  // Exclusive mode: further opens of this terminal fail with EBUSY, except for privileged
  // processes.
  if (::ioctl(fd, TIOCEXCL) != 0) return std::unexpected(io_errno(errno));
  return port;
}

/// Puts back on a port just opened the line settings it had when it was dropped. A setting the device now
/// refuses stays at its opening value (logged at Warn), so the device still opens.
void restore(Port& port, const std::string& name, const Settings& line) {
  using base = asio::serial_port_base;
  const auto refused = [&](std::string_view what, const boost::system::error_code& ec) {
    std::string quoted;
    error::append_quoted(quoted, name);
    util::log::warn(kTarget, "serial {}: {} not restored: {}", quoted, what, ec.message());
  };
  boost::system::error_code ec;
  // Values equal to the opening ones are skipped, since open_port has just set them. The stored
  // copy changes only once the device has accepted the value, so settings() does not report a
  // refused one.
  if (line.baud_rate != kDefaultBaudRate) {
    port.port.set_option(base::baud_rate(line.baud_rate), ec);
    if (ec) {
      refused("baud rate", ec);
    } else {
      port.baud_rate = line.baud_rate;
    }
  }
  if (line.parity != orvik::serial::None) {
    port.port.set_option(base::parity(parity_kind(line.parity)), ec);
    if (ec) {
      refused("parity", ec);
    } else {
      port.parity = line.parity;
    }
  }
}

}  // namespace

// Returns as soon as some bytes arrive, at most capacity of them, so a caller that expects a
// longer reply must read again. The timeout starts once the lock is held: time spent waiting for
// other operations does not count. A timeout of 0 waits without limit.
asio::awaitable<Result<std::vector<std::uint8_t>>> Serial::read(std::size_t capacity) const {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> buf(capacity);
  auto held = co_await Held::take(*port_);
  const std::uint32_t t = timeout();
  boost::system::error_code ec;
  std::size_t n = 0;
  if (t == 0) {
    std::tie(ec, n) = co_await port_->port.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(t));
    // Whichever finishes first cancels the other. With as_tuple a failed read is a result and not
    // an exception, so it also ends the race, as index 0.
    auto r = co_await (port_->port.async_read_some(asio::buffer(buf), as_tuple(use_awaitable)) ||
                       timer.async_wait(as_tuple(use_awaitable)));
    if (r.index() == 1) co_return std::unexpected(io_kind(IoKind::TimedOut));
    std::tie(ec, n) = std::get<0>(r);
  }
  // End of file is reported as an empty result, not as an error.
  if (ec == asio::error::eof) co_return std::vector<std::uint8_t>{};
  if (ec) co_return std::unexpected(io_ec(ec));
  buf.resize(n);
  co_return buf;
}

// Sends all the bytes or returns an error. The data is taken by value so that the buffer lives in
// the coroutine while the write is suspended. Empty data returns at once, without waiting for the
// lock.
asio::awaitable<Result<void>> Serial::write(std::vector<std::uint8_t> data) const {
  using namespace asio::experimental::awaitable_operators;
  if (data.empty()) co_return Result<void>{};
  auto held = co_await Held::take(*port_);
  const std::uint32_t t = timeout();
  boost::system::error_code ec;
  if (t == 0) {
    std::tie(ec, std::ignore) = co_await asio::async_write(port_->port, asio::buffer(data), as_tuple(use_awaitable));
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(t));
    auto r = co_await (asio::async_write(port_->port, asio::buffer(data), as_tuple(use_awaitable)) ||
                       timer.async_wait(as_tuple(use_awaitable)));
    // Part of the data may already have gone out when the timer wins; the error does not say how
    // much.
    if (r.index() == 1) co_return std::unexpected(io_kind(IoKind::TimedOut));
    std::tie(ec, std::ignore) = std::get<0>(r);
  }
  if (ec) co_return std::unexpected(io_ec(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Serial::set_baud_rate(std::uint32_t baud_rate) const {
  // Under the lock, so the rate cannot change in the middle of another operation's transfer.
  auto held = co_await Held::take(*port_);
  boost::system::error_code ec;
  port_->port.set_option(asio::serial_port_base::baud_rate(baud_rate), ec);
  if (ec) co_return std::unexpected(io_ec(ec));
  port_->baud_rate = baud_rate;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Serial::set_parity(orvik::serial::Parity parity) const {
  // Anything but Odd or Even becomes None, so the stored value is one of these three.
  const int normal = parity == orvik::serial::Odd || parity == orvik::serial::Even ? parity : orvik::serial::None;
  auto held = co_await Held::take(*port_);
  boost::system::error_code ec;
  port_->port.set_option(asio::serial_port_base::parity(parity_kind(normal)), ec);
  if (ec) co_return std::unexpected(io_ec(ec));
  port_->parity = normal;
  co_return Result<void>{};
}

// Lends the port's lock to the caller until the last copy of the returned pointer is gone. Reads,
// writes and setting changes wait for that long, so the holder must not await them itself. The
// pointer serves only as a token. Held keeps a plain pointer to the Port, hence the order in the
// deleter.
asio::awaitable<std::shared_ptr<void>> Serial::hold() const {
  auto held = std::make_shared<Held>(co_await Held::take(*port_));
  // The hold keeps the port open while it lasts; the lock goes first.
  co_return std::shared_ptr<void>(held.get(), [held, port = port_](void*) mutable {
    held.reset();
    port.reset();
  });
}

int Serial::native_handle() const { return port_->port.native_handle(); }

Settings Serial::settings() const noexcept { return {port_->baud_rate.load(), port_->parity.load(), timeout()}; }

asio::awaitable<Result<Serial>> SerialPool::get(std::string name) {
  const auto ex = co_await asio::this_coro::executor;
  // Held while the device is opened, so two callers asking for the same name cannot both open it.
  // Nothing below may suspend: a std::mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(mutex_);
  if (const auto it = ports_.find(name); it != ports_.end()) co_return it->second;
  auto port = open_port(name, ex);
  if (!port) co_return std::unexpected(std::move(port.error()));
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    std::string quoted;
    error::append_quoted(quoted, name);
    util::log::info(kTarget, "open serial {}", quoted);
  }
  Settings line;
  if (const auto kept = kept_.find(name); kept != kept_.end()) {
    line = kept->second;
    kept_.erase(kept);
    restore(**port, name, line);
  }
  // The timeout belongs to the Serial and not to the device, so it is put back here and not in
  // restore().
  Serial s(std::move(*port), std::make_shared<std::atomic<std::uint32_t>>(line.timeout));
  ports_.emplace(name, s);
  co_return s;
}

void SerialPool::remove(const std::string& name, const Serial& port) {
  std::lock_guard lock(mutex_);
  const auto it = ports_.find(name);
  // Only the port the caller means is dropped. If two clients share a failed port and one removes
  // it, the name may be open again by the time the second calls; its old port no longer matches,
  // and the new one stays.
  if (it == ports_.end() || !it->second.same_port(port)) return;
  // Clients (a Modbus RTU device among them) set the line once: the reopened port must keep it.
  kept_.insert_or_assign(name, it->second.settings());
  // This drops the pool's reference only; the device stays open while a Serial or a hold still
  // refers to it.
  ports_.erase(it);
}

bool SerialPool::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return ports_.contains(name);
}

SerialPool& pool() {
  // Created on the first call, which the language makes thread-safe, and shared by the whole
  // process.
  static SerialPool p;
  return p;
}

}  // namespace velmar::tool::serial
