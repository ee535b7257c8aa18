#pragma once
// Storage of one class of trajectory object, kept for reuse by the thread that frees it. The generator's owner
// queues a move of the same kind after the previous one is spent, so in steady state a new move takes the
// storage the last one left instead of the allocator's, and destroying a spent move returns it here instead of
// freeing it: queueing a move then neither allocates nor frees. At most `Keep` blocks stay cached per thread;
// they go back to the allocator when the thread ends. A block of another size (a derived class) is passed
// through to the allocator.
//   static void* operator new(std::size_t n) { return BlockCache<T>::take(n); }
//   static void operator delete(void* p, std::size_t n) noexcept { BlockCache<T>::give(p, n); }
#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VQZ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VQZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VQZ_POISON(p, n) ((void)(p), (void)(n))
#define VQZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace orvik {

/// Blocks kept per class and thread by the trajectory classes: a full generator buffer's queued and spent moves
/// (32 each).
inline constexpr std::size_t kCachedBlocks = 64;

template <class T, std::size_t Keep = kCachedBlocks>
class BlockCache {
 public:
  static void* take(std::size_t n) {
    if (n == sizeof(T)) {
      Cached& c = cached_blocks();
      if (c.count > 0) {
        void* p = c.blocks[--c.count];
        VQZ_UNPOISON(p, sizeof(T));
        return p;
      }
    }
    return ::operator new(n);
  }

  /// Blocks the calling thread keeps.
  static std::size_t cached() noexcept { return cached_blocks().count; }

  static void give(void* p, std::size_t n) noexcept {
    if (p == nullptr) return;
    if (n == sizeof(T)) {
      Cached& c = cached_blocks();
      if (c.count < Keep) {
        // A stale pointer that is used after the object's end is still reported under AddressSanitizer.
        VQZ_POISON(p, sizeof(T));
        c.blocks[c.count++] = p;
        return;
      }
    }
    ::operator delete(p, n);
  }

 private:
  struct Cached {
    void* blocks[Keep];
    std::size_t count = 0;
    ~Cached() {
      while (count > 0) {
        void* p = blocks[--count];
        VQZ_UNPOISON(p, sizeof(T));
        ::operator delete(p, sizeof(T));
      }
    }
  };
  static Cached& cached_blocks() noexcept {
    thread_local Cached c;
    return c;
  }
};

}  // namespace orvik

#undef VQZ_POISON
#undef VQZ_UNPOISON
