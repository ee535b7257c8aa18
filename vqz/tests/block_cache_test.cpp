// The per-thread storage cache of trajectory objects: reuse, its bound, other sizes, and the thread that frees.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support/no_alloc.hpp"
#include "traj/block_cache.hpp"

namespace vqz_test {
namespace file_block_cache_test {
namespace {

struct Block {
  double data[8];
};
using Cache = orvik::BlockCache<Block, 2>;

/// Each case starts from an empty cache on its thread, whatever a case before it in the process left there.
void start_empty() {
  while (Cache::cached() > 0) ::operator delete(Cache::take(sizeof(Block)), sizeof(Block));
}

TEST(BlockCache, ReusesWhatTheThreadGaveBackUpToItsBound) {
  start_empty();
  void* a = Cache::take(sizeof(Block));
  void* b = Cache::take(sizeof(Block));
  void* c = Cache::take(sizeof(Block));
  Cache::give(a, sizeof(Block));
  Cache::give(b, sizeof(Block));
  {
    test_support::NoAllocScope heap;
    Cache::give(c, sizeof(Block));  // beyond the bound: freed
    EXPECT_EQ(heap.frees(), 1u);
  }
  EXPECT_EQ(Cache::cached(), 2u);
  {
    test_support::NoAllocScope heap;
    void* x = Cache::take(sizeof(Block));
    void* y = Cache::take(sizeof(Block));
    EXPECT_TRUE(heap.clean());
    EXPECT_TRUE((x == a && y == b) || (x == b && y == a));
    void* z = Cache::take(sizeof(Block));  // the cache is empty: allocated
    EXPECT_EQ(heap.allocations(), 1u);
    Cache::give(x, sizeof(Block));
    Cache::give(y, sizeof(Block));
    Cache::give(z, sizeof(Block));
  }
  EXPECT_EQ(Cache::cached(), 2u);
}

TEST(BlockCache, OtherSizesGoToTheAllocator) {
  start_empty();
  test_support::NoAllocScope heap;
  void* p = Cache::take(2 * sizeof(Block));
  Cache::give(p, 2 * sizeof(Block));
  EXPECT_EQ(heap.allocations(), 1u);
  EXPECT_EQ(heap.frees(), 1u);
  EXPECT_EQ(Cache::cached(), 0u);
}

TEST(BlockCache, EachThreadKeepsWhatItFrees) {
  start_empty();
  void* p = Cache::take(sizeof(Block));
  std::thread([p] {
    Cache::give(p, sizeof(Block));
    EXPECT_EQ(Cache::cached(), 1u);
  }).join();  // the thread's cache is released when it ends
  EXPECT_EQ(Cache::cached(), 0u);
}

}  // namespace
}  // namespace file_block_cache_test
}  // namespace vqz_test
