#pragma once
// Serial ports of the control box, shared process-wide: every caller that names the same device gets the same
// open port, its line settings and its time limit.
//   auto port = co_await velmar::tool::serial::pool().get("/dev/ttyUSB0");
//   if (!port) return port.error();
//   auto bytes = co_await port->read(64);          // one read, limited by the port's time limit (800 ms)
//
// A port is opened once: 115200 baud, 8 data bits, no parity, 1 stop bit, no flow control, DTR raised, in
// exclusive mode (no other process may open it), non-blocking. Only character devices under the data root's
// /dev are opened. A port whose read or write fails with anything but a time-out is dropped from the pool by
// the caller (SerialPool::remove), so that a re-plugged adapter is opened afresh; the pool keeps the baud rate,
// parity and time limit the port had then, and the next opening of that device applies them again (a setting
// the device then refuses stays at its opening value and is logged at Warn).
//
// Thread: any. Each port takes one operation at a time (an asynchronous lock, in the order callers reach it;
// the wait for it is not limited). The pool's own lock is held only for the map and the opening of a device,
// never across a wait. A port's I/O runs on the executor of the caller that opened it, which must outlive it
// (the process has one).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rc/error.hpp"

namespace orvik::serial {
enum Parity : int;
}

namespace velmar::tool::serial {

/// A port's time limit when it is opened, milliseconds.
inline constexpr std::uint32_t kDefaultTimeout = 800;
/// A port's baud rate when it is opened.
inline constexpr std::uint32_t kDefaultBaudRate = 115200;

/// What a client may change on a port: line speed, parity (an orvik::serial::Parity number) and time limit.
struct Settings {
  std::uint32_t baud_rate = kDefaultBaudRate;
  int parity = 0;  // None
  std::uint32_t timeout = kDefaultTimeout;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Port;

/// A handle on one open port; copies share the port and its time limit.
class Serial {
 public:
  Serial(std::shared_ptr<Port> port, std::shared_ptr<std::atomic<std::uint32_t>> timeout)
      : port_(std::move(port)), timeout_(std::move(timeout)) {}

  /// Milliseconds a read or write may take; 0: no limit.
  std::uint32_t timeout() const noexcept { return timeout_->load(); }
  /// Sets the limit for every later read and write on the port; returns the previous one.
  std::uint32_t set_timeout(std::uint32_t ms) const noexcept { return timeout_->exchange(ms); }

  /// One read of at most `capacity` bytes: what arrived (none at end of file). Errors: Io TimedOut when the
  /// limit ran out first; Io with the system's error.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read(std::size_t capacity) const;
  /// Writes all of `data`. Errors: as read (bytes written before the limit ran out stay written).
  boost::asio::awaitable<Result<void>> write(std::vector<std::uint8_t> data) const;
  /// Errors: Io (InvalidInput for a speed the line does not know).
  boost::asio::awaitable<Result<void>> set_baud_rate(std::uint32_t baud_rate) const;
  /// A number outside None, Odd, Even is None.
  boost::asio::awaitable<Result<void>> set_parity(orvik::serial::Parity parity) const;

  bool same_port(const Serial& o) const noexcept { return port_ == o.port_; }
  /// The settings in force: those the port was opened with, changed by every setter that succeeded.
  Settings settings() const noexcept;

  /// Holds the port for a framing that drives its descriptor itself (the Modbus RTU client, on a thread of its
  /// own): reads, writes and setters of other users wait until the hold is dropped, from any thread.
  boost::asio::awaitable<std::shared_ptr<void>> hold() const;
  /// The open descriptor (non-blocking); valid while a copy of this handle lives. Use it under a hold.
  int native_handle() const;

 private:
  std::shared_ptr<Port> port_;
  std::shared_ptr<std::atomic<std::uint32_t>> timeout_;
};

class SerialPool {
 public:
  /// The pooled port `name` (a device path, "/dev/ttyUSB0"), opened on first use and logged then (Info, target
  /// "velmar::tool::serial", "open serial \"<name>\""). Errors: Io; the pool is then unchanged.
  boost::asio::awaitable<Result<Serial>> get(std::string name);
  /// Drops `name` from the pool when it still holds `port` (a port that failed for good), keeping its settings
  /// for the next opening of `name`.
  void remove(const std::string& name, const Serial& port);
  bool contains(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Serial> ports_;     // guarded by mutex_
  std::map<std::string, Settings> kept_;  // guarded by mutex_: settings of removed ports, by device name
};

/// The process-wide pool.
SerialPool& pool();

}  // namespace velmar::tool::serial
