#pragma once
// A Modbus TCP server on loopback for the tests of the Modbus pool: libmodbus's own server functions on a
// thread, with a register map and a mode that makes it answer, stay silent, answer with an exception or drop
// the connection of a request.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "task/modbus.hpp"

struct _modbus;
struct _modbus_mapping_t;

namespace task_test {

class ModbusServer {
 public:
  enum class Mode { Reply, Silent, Exception, Drop };

  ModbusServer();
  ~ModbusServer();

  velmar::tool::modbus::Tcp address() const {
    return {boost::asio::ip::make_address("127.0.0.1"), port_};
  }
  void set_mode(Mode m) { mode_ = m; }
  /// Sets holding register `n`.
  void set_register(int n, std::uint16_t v);
  std::uint16_t holding(int n);
  /// Connections accepted so far.
  int connections() const { return connections_; }
  /// Requests received so far (answered or not).
  int requests() const { return requests_; }
  /// The unit ids of the requests received, in order.
  std::vector<std::uint8_t> units() {
    std::lock_guard l(mutex_);
    return units_;
  }
  /// Closes every open connection (the next request of a client finds its peer gone); they are closed on the
  /// return.
  void drop_clients();
  /// Stops accepting connections (a new connection is refused from the return on).
  void stop_listening();

 private:
  void serve();
  void close_client(int fd);

  _modbus* ctx_ = nullptr;
  _modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;  // the server thread's
  std::mutex mutex_;
  std::vector<std::uint8_t> units_;
  std::atomic<Mode> mode_{Mode::Reply};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> drop_{false};
  std::atomic<bool> close_listen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace task_test
