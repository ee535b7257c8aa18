/*
 * Runs a set of io_contexts, each on one thread of its own, and spreads connections over them.
 * take() picks the context with the fewest leases and counts one more; the lease's destructor
 * takes it off again. Shutdown stops the contexts and joins their threads before destroying them.
 */
#include "util/reactors.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "util/thread.hpp"

namespace util {

namespace asio = boost::asio;

struct Reactors::Home {
  // Declared first, destroyed last: pending work destroyed with the context drops its leases.
  std::shared_ptr<std::atomic<std::size_t>> connections = std::make_shared<std::atomic<std::size_t>>(0);
  asio::io_context io{1};  // run by one thread: its own posts stay on it and never wake another
  // Keeps run() from returning while the context has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<thread::JoinHandle<void>> thread;
};

Reactors::Lease::~Lease() {
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

Reactors::Reactors(std::string_view name, unsigned threads, Names names, OnError on_error) {
  homes_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    Home& h = *homes_.emplace_back(std::make_unique<Home>());
    { asio::ip::tcp::socket unused(h.io); }  // the reactor now, before any connection
    const std::string thread_name =
        names == Names::Numbered ? std::string(name) + "-" + std::to_string(i + 1) : std::string(name);
    h.thread.emplace(thread::new_thread(thread_name, [&io = h.io, on_error] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          // Without a handler the exception leaves the thread function; with one, run() is entered
          // again, which needs no restart() after a throw.
          if (!on_error) throw;
          on_error(e);
        }
      }
    }));
  }
}

Reactors::~Reactors() {
  for (auto& h : homes_) {
    h->work.reset();
    // Queued handlers are not waited for.
    h->io.stop();
  }
  for (auto& h : homes_) h->thread->join();
}

// Needs at least one context. A tie goes to the earlier one: counts 2, 1, 1 pick the second.
Reactors::Lease Reactors::take() {
  Home* best = homes_.front().get();
  for (auto& h : homes_) {
    if (h->connections->load(std::memory_order_relaxed) < best->connections->load(std::memory_order_relaxed)) {
      best = h.get();
    }
  }
  best->connections->fetch_add(1, std::memory_order_relaxed);
  return Lease(best->io, best->connections);
}

std::size_t Reactors::size() const noexcept { return homes_.size(); }

}  // namespace util
