#pragma once
// Thread pools that live as long as the process, for blocking work moved off the threads that serve clients (file
// work, downloads, program framing). A pool is made on its first use and never destroyed: a thread the process
// does not stop (a server's worker, a test's rig) may still hand it work while the static destructors run, and a
// destroyed pool would take that work into freed memory. Its threads end with the process.
//   constinit util::ProcessPool kFiles{"orvik-files", 1};   // at namespace scope: nothing runs at exit
//   boost::asio::post(kFiles.get(), [] { ... });
// This header only names the pool's type: a source that uses the pool includes <boost/asio/thread_pool.hpp>.
#include <cstddef>
#include <mutex>
#include <type_traits>

namespace boost::asio {
class thread_pool;
}

namespace util {

class ProcessPool {
 public:
  /// `threads` threads (at least 1) named `name` (a string that lives as long as the process, cut to 15 bytes).
  /// `first`, when given, is called once, on the first use, before the threads start (a library's global
  /// set-up that the work needs, such as libcurl's).
  constexpr ProcessPool(const char* name, std::size_t threads, void (*first)() = nullptr) noexcept
      : name_(name), threads_(threads), first_(first) {}
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;

  /// The pool; the first call makes it and starts its threads. The same pool on every call. Thread: any.
  boost::asio::thread_pool& get();

 private:
  const char* name_;
  std::size_t threads_;
  void (*first_)();
  std::once_flag made_;
  boost::asio::thread_pool* pool_ = nullptr;  // set once, under `made_`
};

// No destructor runs at exit, whatever the order of the static destructors.
static_assert(std::is_trivially_destructible_v<ProcessPool>);

}  // namespace util
