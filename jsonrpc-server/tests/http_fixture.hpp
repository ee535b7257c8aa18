/*
 * Gives a client under test canned HTTP answers from a real socket. The constructor binds to
 * loopback, learns its port and starts one thread, which accepts a connection, reads the request
 * head, looks the path up and writes the answer before accepting the next. Tests add routes from
 * their own thread, so the table is behind a mutex, while the stop flag and request counter are
 * atomics. A client held on a stalled route has to close its connection before the fixture is
 * destroyed, because the join waits for that read to end.
 */
#pragma once
// A loopback HTTP/1.1 server for download tests: answers each GET from a table of paths (status, body, or a
// stall after the headers), one connection at a time, "Connection: close".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace areas_test {

class HttpFixture {
 public:
  struct Route {
    int status = 200;
    std::string body;
    bool stall = false;  ///< send the headers (announcing the body) and then nothing
  };

  HttpFixture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpFixture() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  void route(const std::string& path, Route r) {
    std::lock_guard lock(m_);
    routes_[path] = std::move(r);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++requests_;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4
      // on: "/a".
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      Route r{404, "no such path", false};
      {
        // The route is copied out, so route() is not blocked while an answer is written or
        // stalled.
        std::lock_guard lock(m_);
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      // A stalled 3-byte body is announced as 103 bytes and none are sent, which keeps the client
      // waiting even when the body is empty.
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                        std::to_string(r.stall ? r.body.size() + 100 : r.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (!r.stall) out += r.body;
      (void)!::write(c, out.data(), out.size());
      if (r.stall) {
        while (!stop_) {
          const ssize_t n = ::read(c, buf, sizeof buf);  // until the client gives up
          if (n <= 0) break;
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex m_;
  std::map<std::string, Route> routes_;
  std::thread thread_;
};

}  // namespace areas_test
