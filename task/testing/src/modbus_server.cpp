// The loopback Modbus TCP server of the pool tests.
#include "task/testing/modbus_server.hpp"

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace task_test {

ModbusServer::ModbusServer() {
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for address().
  ctx_ = modbus_new_tcp("127.0.0.1", 0);
  // Each table has 64 entries, so a register number runs from 0 to 63.
  map_ = modbus_mapping_new(64, 64, 64, 64);
  listen_ = modbus_tcp_listen(ctx_, 4);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ModbusServer::~ModbusServer() {
  stop_ = true;
  // Joined first, since clients_ and listen_ are the server thread's until it ends.
  thread_.join();
  for (int c : clients_) ::close(c);
  if (listen_ >= 0) ::close(listen_);
  modbus_mapping_free(map_);
  modbus_set_socket(ctx_, -1);
  modbus_free(ctx_);
}

void ModbusServer::set_register(int n, std::uint16_t v) {
  std::lock_guard l(mutex_);
  map_->tab_registers[n] = v;
}

std::uint16_t ModbusServer::holding(int n) {
  std::lock_guard l(mutex_);
  return map_->tab_registers[n];
}

// Only the server thread touches listen_ while it runs, so this raises a flag and waits until
// serve() clears it; serve() must still be running.
void ModbusServer::stop_listening() {
  close_listen_ = true;
  while (close_listen_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ModbusServer::drop_clients() {
  drop_ = true;
  while (drop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ModbusServer::serve() {
  std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  while (!stop_) {
    if (close_listen_) {
      if (listen_ >= 0) ::close(listen_);
      listen_ = -1;
      close_listen_ = false;
    }
    if (drop_) {
      for (int c : clients_) ::close(c);
      clients_.clear();
      drop_ = false;  // drop_clients returns once they are closed
    }
    std::vector<pollfd> fds;
    if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
    for (int c : clients_) fds.push_back({c, POLLIN, 0});
    // An idle wait ends after 5 ms, so that the flags above are looked at again.
    if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
    // fds is a copy, so clients_ may grow or shrink in this loop; a client accepted here is polled
    // in the next round.
    for (const auto& p : fds) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (p.fd == listen_) {
        const int c = ::accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          clients_.push_back(c);
          ++connections_;
        }
        continue;
      }
      modbus_set_socket(ctx_, p.fd);
      const int n = modbus_receive(ctx_, query.data());
      if (n <= 0) {
        close_client(p.fd);
        continue;
      }
      {
        std::lock_guard l(mutex_);
        // Byte 6 is the unit id: the transaction id, protocol id and length, two bytes each, come
        // before it.
        units_.push_back(query[6]);
      }
      // Counted before the answer, so a client that holds its reply already finds it in
      // requests().
      ++requests_;
      switch (mode_.load()) {
        case Mode::Reply: {
          // modbus_reply reads or writes map_, which a test's thread reaches through set_register
          // and holding.
          std::lock_guard l(mutex_);
          modbus_reply(ctx_, query.data(), n, map_);
          break;
        }
        case Mode::Silent: break;
        case Mode::Exception:
          modbus_reply_exception(ctx_, query.data(), MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
          break;
        case Mode::Drop: close_client(p.fd); break;
      }
    }
  }
}

void ModbusServer::close_client(int fd) {
  ::close(fd);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
}

}  // namespace task_test
