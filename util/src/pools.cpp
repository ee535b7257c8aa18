#include "util/pools.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>

#include "util/thread.hpp"

namespace util {

boost::asio::thread_pool& ProcessPool::get() {
  std::call_once(made_, [this] {
    if (first_) first_();
    // No threads of the pool's own: named threads of ours join it, each until the process ends.
    pool_ = new boost::asio::thread_pool(0);
    for (std::size_t i = 0; i < std::max<std::size_t>(threads_, 1); ++i) {
      thread::new_thread(name_, [pool = pool_] { pool->attach(); }).detach();
    }
  });
  return *pool_;
}

}  // namespace util
