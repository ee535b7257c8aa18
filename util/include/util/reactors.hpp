#pragma once
// Threads that each run an io_context of their own, for connections that a server moves off the context they
// were accepted on: a connection placed on one is read, handled and answered by that thread alone, which waits in
// its own epoll, so no other thread is woken to take over the wait or a queued handler (as every event of an
// io_context run by several threads does). The process entry makes the daemon's and passes them to the servers;
// tests make their own.
//   util::Reactors homes("modbus-io", 2);
//   auto lease = homes.take();                       // the context serving the fewest connections
//   tcp::socket moved(lease.io());                   // ... the connection's socket, assigned there
// Thread: `take` from any thread. The object outlives the servers that take from it: destroy it once the contexts
// that accept for it have stopped, and before they are destroyed (its contexts' pending work may hold their
// executors).
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace util {

class Reactors {
 public:
  enum class Names {
    Same,      ///< every thread is called `name`
    Numbered,  ///< "<name>-1", "<name>-2", ...
  };
  /// Called on the thread with an exception that escaped a handler; the thread then runs on.
  using OnError = std::function<void(const std::exception&)>;

  /// `threads` threads (0: none; `take` must not be called then), each running an io_context of its own with
  /// concurrency hint 1, whose reactor (and its descriptors) is made now rather than with the first connection.
  /// Without `on_error`, an exception escaping a handler takes the panic path.
  Reactors(std::string_view name, unsigned threads, Names names = Names::Same, OnError on_error = {});
  /// Stops every context, joins the threads, then destroys the contexts (with the work still pending there).
  ~Reactors();
  Reactors(const Reactors&) = delete;
  Reactors& operator=(const Reactors&) = delete;

  /// One context counted as serving one more connection while the lease lives.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    boost::asio::io_context& io() const noexcept { return *io_; }

   private:
    friend class Reactors;
    Lease(boost::asio::io_context& io, std::shared_ptr<std::atomic<std::size_t>> count) noexcept
        : io_(&io), count_(std::move(count)) {}
    boost::asio::io_context* io_;
    std::shared_ptr<std::atomic<std::size_t>> count_;  // shared: a lease may be dropped after the object
  };

  /// The context serving the fewest connections (the first of them on a tie).
  Lease take();
  /// The number of threads.
  std::size_t size() const noexcept;

 private:
  struct Home;
  std::vector<std::unique_ptr<Home>> homes_;
};

}  // namespace util
